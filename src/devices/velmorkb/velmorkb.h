#pragma once
// Driver of the KB input/output block (type code 1): four slots, each an
// input channel, an output channel (relay) or empty. Slots and channels are
// numbered 1 to 4; slot n is channel value n - 1 of the configuration.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "devices/base/base_device.h"
#include "devices/types/catalogue.h"

namespace velmor::devices::velmorkb {

// Channel configuration values of this model.
inline constexpr std::uint8_t kSlotEmpty = 0;
inline constexpr std::uint8_t kInputChannel = 1;
inline constexpr std::uint8_t kOutputChannel = 2;
inline constexpr std::uint8_t kReserved = 3;
std::string_view ChannelName(std::uint8_t value);

inline constexpr std::uint16_t kMaxRelayTimeout = 300;
inline constexpr std::uint16_t kMaxRelayInterval = 120;
inline constexpr std::uint16_t kMaxBound = 4000;
inline constexpr std::uint16_t kBoundStep = 100;

// The relay timeout the device is sent: with both values above 0, the
// timeout becomes an odd multiple of the interval (an even quotient moves up
// when the division left a remainder, down when it did not).
std::uint16_t RoundRelayTimeout(std::uint16_t timeout, std::uint16_t interval);

class VelmorKB : public base::BaseDevice {
 public:
  VelmorKB();

  const types::CommandTable& Commands() const override;
  verrors::Result<util::Json> RunCommand(std::string_view name,
                                         const std::vector<util::Json>& args) override;
  // Four port sets, each with "channel_configuration"; no top-level keys.
  std::pair<options::OptionsPtr, verrors::Error> GetOptions() override;
  // Per port set (channel = position + 1): "lower_bound", "upper_bound",
  // "channel_type", in that order; the first failure ends the write.
  verrors::Error SetOptions(const options::Options& set) override;

  // Command 6: two 16-bit values and a byte.
  verrors::Result<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>> ChannelParametersRequest(
      std::uint8_t ch);
  // Command 11: five 16-bit values (the third high byte first).
  verrors::Result<
      std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>>
  RequestInputBoardParameters(std::uint8_t ch);
  // Command 32; only the device at address 0 answers it.
  verrors::Result<std::uint8_t> BlockNumberRequest();
  // Command 40 on an output channel, after the configuration is read.
  verrors::Error RelayOn(std::uint8_t ch, std::uint16_t timeout, std::uint16_t interval);
  // Command 41.
  verrors::Result<std::uint16_t> BoundsValueRequest(std::uint8_t ch);
  // Commands 42 and 43: a bound of 0 to 4000 in steps of 100.
  verrors::Error SetLowerBound(std::uint8_t ch, std::uint16_t bound);
  verrors::Error SetUpperBound(std::uint8_t ch, std::uint16_t bound);
  // Command 44: type 0 or 1.
  verrors::Error SetTypeChannel(std::uint8_t ch, std::uint8_t type);
  // Command 45.
  verrors::Error AlarmRelayConfiguration(std::uint8_t first, std::uint8_t second,
                                         std::uint16_t timeout, std::uint16_t interval);
  // Command 46.
  verrors::Error RelayInvert(std::uint8_t value);

  static const types::Catalogue<VelmorKB>& CommandCatalogue();

 private:
  verrors::Error SetBound(std::uint8_t cmd, std::uint8_t ch, std::uint16_t bound);
};

}  // namespace velmor::devices::velmorkb
