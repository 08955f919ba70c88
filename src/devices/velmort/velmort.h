#pragma once
// Driver of the T family (identified as code 76, then run as T1, code 254,
// or T2, code 253): two status flanks, seven settings per channel on four
// channels, the block number, amplitude measurement, remote control, and a
// flank that can be marked disabled so that it always reads off.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "devices/base/base_device.h"
#include "devices/types/catalogue.h"

namespace velmor::devices::velmort {

// Named setting codes. The plain constructor keeps any byte; the FromByte
// constructors normalise values read from the device or taken from a
// parameter set. Value() is the quantity a code stands for (0 outside the
// valid codes).
class Threshold {
 public:
  static constexpr std::string_view kCatalogueName = "velmort.Threshold";
  constexpr explicit Threshold(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }
  float Value() const;  // (code + 6) / 10

 private:
  std::uint8_t b_;
};
class Accumulation {
 public:
  static constexpr std::string_view kCatalogueName = "velmort.Accumulation";
  constexpr explicit Accumulation(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }
  std::uint16_t Value() const;  // 50 × code

 private:
  std::uint8_t b_;
};
class Front {
 public:
  static constexpr std::string_view kCatalogueName = "velmort.Front";
  constexpr explicit Front(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }
  std::uint8_t Value() const;  // 2 × code

 private:
  std::uint8_t b_;
};
class Limit {
 public:
  static constexpr std::string_view kCatalogueName = "velmort.Limit";
  constexpr explicit Limit(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }
  std::uint16_t Value() const;  // 1, 10, 100, 1000

 private:
  std::uint8_t b_;
};

// 1..14, otherwise 1.
constexpr Threshold ThresholdFromByte(std::uint8_t b) {
  return Threshold(b >= 1 && b <= 14 ? b : 1);
}
// 1..19, otherwise 1.
constexpr Accumulation AccumulationFromByte(std::uint8_t b) {
  return Accumulation(b >= 1 && b <= 19 ? b : 1);
}
// 1..10, otherwise 1.
constexpr Front FrontFromByte(std::uint8_t b) { return Front(b >= 1 && b <= 10 ? b : 1); }
// 0..3, otherwise 0.
constexpr Limit LimitFromByte(std::uint8_t b) { return Limit(b <= 3 ? b : 0); }

// Channel configuration names of the family: "OFF", "LF", "HF", "reserved".
std::string_view ChannelName(std::uint8_t value);

inline constexpr std::int64_t kNoDisabledFlank = -1;

class VelmorT : public base::BaseDevice {
 public:
  // A bare VelmorT (code 76) only serves the factory's status probe.
  VelmorT() : VelmorT(types::Type(types::Type::kT)) {}

  // Also forgets the disabled flank.
  verrors::Error Init(CirclePtr circle, std::uint8_t addr) override;
  const types::CommandTable& Commands() const override;
  verrors::Result<util::Json> RunCommand(std::string_view name,
                                         const std::vector<util::Json>& args) override;
  // The channel configuration, then seven requests per channel (any failure
  // gives an empty set), then the block number (its failure leaves the port
  // sets and drops "block_number").
  std::pair<options::OptionsPtr, verrors::Error> GetOptions() override;
  // Per port set (channel = position + 1), each present key in a fixed
  // order, normalised; top-level keys are not written.
  verrors::Error SetOptions(const options::Options& set) override;

  // Command 4: flank 0 and flank 1 as far as the reply holds them; a
  // disabled flank always reads off (8).
  verrors::Result<StatusTable> StatusRequest() override;

  verrors::Error RemoteControl();  // 3
  // Command 11: data bytes 5, 6 and 7, then bytes 1-2 and 3-4 (low first).
  verrors::Result<
      std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t>>
  AmplitudeRequest(std::uint8_t ch);
  verrors::Result<std::uint8_t> StrengthRequest(std::uint8_t ch);       // 15
  verrors::Result<Threshold> ThresholdRequest(std::uint8_t ch);         // 17
  verrors::Result<Accumulation> AccumulationRequest(std::uint8_t ch);   // 19
  verrors::Result<Front> FrontRequest(std::uint8_t ch);                 // 20
  verrors::Result<Limit> LimitRequest(std::uint8_t ch);                 // 21
  verrors::Result<std::uint8_t> AlarmTimeRequest(std::uint8_t ch);      // 22
  verrors::Result<std::uint8_t> SelfControlRequest(std::uint8_t ch);    // 23
  verrors::Result<std::uint8_t> BlockNumberRequest();                   // 32
  verrors::Error SetStrength(std::uint8_t ch, std::uint8_t value);      // 45, 1..9
  verrors::Error SetBlockNumber(std::uint8_t n);                        // 46, 1..128, sent as n - 1
  verrors::Error SetThreshold(std::uint8_t ch, Threshold value);        // 47
  verrors::Error SetAccumulation(std::uint8_t ch, Accumulation value);  // 49
  verrors::Error SetFront(std::uint8_t ch, Front value);                // 50
  verrors::Error SetLimit(std::uint8_t ch, Limit value);                // 51
  verrors::Error SetAlarmTime(std::uint8_t ch, std::uint8_t value);     // 52, 1..10
  verrors::Error SetSelfControl(std::uint8_t ch, std::uint8_t value);   // 53, 1..50
  // Stores a flank index below 2 (a negative one means none); 2 or more is
  // refused and the stored index stays.
  verrors::Error SetFlankDisabled(std::int64_t flank);
  std::int64_t GetFlankDisabled() const { return disabled_flank_.load(); }

  static const types::Catalogue<VelmorT>& CommandCatalogue();

 protected:
  explicit VelmorT(types::Type type);

 private:
  verrors::Result<std::uint8_t> RequestByte(std::uint8_t cmd, std::uint8_t ch);
  verrors::Error Set(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value);
  verrors::Error SetInRange(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value, std::uint8_t lo,
                            std::uint8_t hi, std::string_view message);

  // Written by an API worker, read by the status poller.
  std::atomic<std::int64_t> disabled_flank_{kNoDisabledFlank};
};

class VelmorT1 : public VelmorT {
 public:
  VelmorT1() : VelmorT(types::Type(types::Type::kT1)) {}
};
class VelmorT2 : public VelmorT {
 public:
  VelmorT2() : VelmorT(types::Type(types::Type::kT2)) {}
};

}  // namespace velmor::devices::velmort
