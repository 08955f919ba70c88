#pragma once
// Driver of the S family (S1 code 21, S2 code 22 also serving S3, S4 code
// 31): one port, four settings (sensitivity threshold, current mode,
// frequency letter, overcoming speed), two measurements, and a command that
// changes the device's address.
#include <cstdint>
#include <string_view>
#include <vector>

#include "devices/base/base_device.h"
#include "devices/types/catalogue.h"

namespace velmor::devices::velmors {

// Named settings. The plain constructor keeps any byte (commands send what
// they are given); the FromByte constructors normalise values read from the
// device or taken from a parameter set.
class Sensitivity {
 public:
  static constexpr std::string_view kCatalogueName = "velmors.Sensitivity";
  constexpr explicit Sensitivity(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }

 private:
  std::uint8_t b_;
};
class Mode {
 public:
  static constexpr std::string_view kCatalogueName = "velmors.Mode";
  constexpr explicit Mode(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }

 private:
  std::uint8_t b_;
};
class Letter {
 public:
  static constexpr std::string_view kCatalogueName = "velmors.Letter";
  constexpr explicit Letter(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }

 private:
  std::uint8_t b_;
};
class Speed {
 public:
  static constexpr std::string_view kCatalogueName = "velmors.Speed";
  constexpr explicit Speed(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }

 private:
  std::uint8_t b_;
};

// 0..15, otherwise 0.
constexpr Sensitivity SensitivityFromByte(std::uint8_t b) { return Sensitivity(b <= 15 ? b : 0); }
// 0..2, otherwise 0.
constexpr Mode ModeFromByte(std::uint8_t b) { return Mode(b <= 2 ? b : 0); }
// 0..7, otherwise 0.
constexpr Letter LetterFromByte(std::uint8_t b) { return Letter(b <= 7 ? b : 0); }
// 0..2, otherwise 2.
constexpr Speed SpeedFromByte(std::uint8_t b) { return Speed(b <= 2 ? b : 2); }

class VelmorS : public base::BaseDevice {
 public:
  explicit VelmorS(types::Type type);
  // Binds the driver and sets the given type code (no scan makes a bare
  // VelmorS; the model classes set their own code through Init).
  verrors::Error Init(CirclePtr circle, std::uint8_t addr, types::Type type);
  using BaseDevice::Init;

  const types::CommandTable& Commands() const override;
  verrors::Result<util::Json> RunCommand(std::string_view name,
                                         const std::vector<util::Json>& args) override;
  // Four port sets with "channel_configuration" 0 (nothing is asked for
  // them), then the four settings. A failed request returns the port sets
  // alone beside its error.
  std::pair<options::OptionsPtr, verrors::Error> GetOptions() override;
  // "sensitivity_threshold", "current_mode", "letter", "speed" in that
  // order, each normalised; the first failure ends the write.
  verrors::Error SetOptions(const options::Options& set) override;

  // Command 4: the single port 0.
  verrors::Result<StatusTable> StatusRequest() override;
  // No command: the family has no channel configuration; four zeros.
  verrors::Result<base::ChannelConfiguration> ChannelConfigurationRequest() override;

  // Command 6: the reply's data byte; the driver then uses the new address.
  verrors::Result<std::uint8_t> SetAddress(std::uint8_t addr);
  verrors::Result<std::uint8_t> SignalStrengthRequest();       // 101
  verrors::Result<Sensitivity> SensitivityThresholdRequest();  // 102
  verrors::Result<Mode> CurrentModeRequest();                  // 103
  verrors::Result<Letter> LetterRequest();                     // 104
  verrors::Result<Speed> SpeedOvercomingRequest();             // 105
  verrors::Result<std::uint8_t> SignalToThresholdRequest();    // 106
  verrors::Error SetSensitivityThreshold(Sensitivity value);   // 112
  verrors::Error SetCurrentMode(Mode value);                   // 113
  verrors::Error SetLetter(Letter value);                      // 114
  verrors::Error SetSpeedOvercoming(Speed value);              // 115

  static const types::Catalogue<VelmorS>& CommandCatalogue();

 private:
  verrors::Result<std::uint8_t> RequestByte(std::uint8_t cmd);
  verrors::Error SetByte(std::uint8_t cmd, std::uint8_t value);
};

class VelmorS1 : public VelmorS {
 public:
  VelmorS1() : VelmorS(types::Type(types::Type::kS1)) {}
};
// Also serves S3 devices, which then report code 22.
class VelmorS2 : public VelmorS {
 public:
  VelmorS2() : VelmorS(types::Type(types::Type::kS2)) {}
};
class VelmorS4 : public VelmorS {
 public:
  VelmorS4() : VelmorS(types::Type(types::Type::kS4)) {}
};

}  // namespace velmor::devices::velmors
