/*
 * Drives the KB block: each command packs its arguments into a body with 16-bit values low byte
 * first, checks ranges before sending, and goes out through Read, LinkOnly or Quiet. The catalogue
 * maps command names to these methods so RunCommand can call them with JSON arguments, while
 * GetOptions and SetOptions turn the channel configuration and the per-channel bounds and types
 * into port option sets.
 */
#include "devices/velmorkb/velmorkb.h"

#include <string>

#include "devices/base/base_commands.h"

namespace velmor::devices::velmorkb {

namespace {
// Command numbers of this model, sent as the first argument of each Read, LinkOnly and Quiet call
// below.
constexpr std::uint8_t kChannelParameters = 6;
constexpr std::uint8_t kInputBoardParameters = 11;
constexpr std::uint8_t kBlockNumber = 32;
constexpr std::uint8_t kRelayOn = 40;
constexpr std::uint8_t kBoundsValue = 41;
constexpr std::uint8_t kSetLowerBound = 42;
constexpr std::uint8_t kSetUpperBound = 43;
constexpr std::uint8_t kSetTypeChannel = 44;
constexpr std::uint8_t kAlarmRelayConfiguration = 45;
constexpr std::uint8_t kRelayInvert = 46;

// Split a 16-bit value for a low-byte-first body: 300 (0x012C) gives Lo 0x2C and Hi 0x01.
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); }
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
}  // namespace

// Returns an empty text for any value above 3.
std::string_view ChannelName(std::uint8_t value) {
  switch (value) {
    case kSlotEmpty:
      return "slot is empty";
    case kInputChannel:
      return "input channel";
    case kOutputChannel:
      return "output channel";
    case kReserved:
      return "reserved";
    default:
      return "";
  }
}

std::uint16_t RoundRelayTimeout(std::uint16_t timeout, std::uint16_t interval) {
  if (timeout == 0 || interval == 0) return timeout;
  unsigned q = timeout / interval;
  // Traced: 250 and 100 give quotient 2 with remainder 50, so 300; 200 and 100 give 2 without
  // remainder, so 100; 50 and 100 give 0 with remainder, so 100; an odd quotient is kept, so 300
  // and 100 give 300. An even quotient without remainder is at least 2 here, since a zero timeout
  // returned above, so q - 1 never wraps.
  if (q % 2 == 0) q = (timeout % interval != 0) ? q + 1 : q - 1;
  return static_cast<std::uint16_t>(q * interval);
}

VelmorKB::VelmorKB() : BaseDevice(types::Type(types::Type::kKB)) {}

// Built once on first use; the chain registers the shared base commands first, then this model's
// under the names RunCommand accepts.
const types::Catalogue<VelmorKB>& VelmorKB::CommandCatalogue() {
  static const types::Catalogue<VelmorKB> c = [] {
    types::Catalogue<VelmorKB> c;
    base::AddBaseCommands(c)
        .Add("AlarmRelayConfiguration", &VelmorKB::AlarmRelayConfiguration)
        .Add("BlockNumberRequest", &VelmorKB::BlockNumberRequest)
        .Add("BoundsValueRequest", &VelmorKB::BoundsValueRequest)
        .Add("ChannelParametersRequest", &VelmorKB::ChannelParametersRequest)
        .Add("RelayInvert", &VelmorKB::RelayInvert)
        .Add("RelayOn", &VelmorKB::RelayOn)
        .Add("RequestInputBoardParameters", &VelmorKB::RequestInputBoardParameters)
        .Add("SetLowerBound", &VelmorKB::SetLowerBound)
        .Add("SetTypeChannel", &VelmorKB::SetTypeChannel)
        .Add("SetUpperBound", &VelmorKB::SetUpperBound);
    return c;
  }();
  return c;
}

// The table lives inside the static catalogue, so the reference and its address stay the same for
// every device and every call.
const types::CommandTable& VelmorKB::Commands() const { return CommandCatalogue().Infos(); }

verrors::Result<util::Json> VelmorKB::RunCommand(std::string_view name,
                                                 const std::vector<util::Json>& args) {
  return CommandCatalogue().Run(*this, name, args);
}

verrors::Result<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>>
VelmorKB::ChannelParametersRequest(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  // Data is read from index 1 on: two little-endian values at 1 and 3, then the byte at 5.
  auto r = Read(kChannelParameters, body, 5);
  if (!r) return std::unexpected(r.error());
  return std::tuple{U16LE(*r, 1), U16LE(*r, 3), (*r)[5]};
}

verrors::Result<
    std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>>
VelmorKB::RequestInputBoardParameters(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(kInputBoardParameters, body, 10);
  if (!r) return std::unexpected(r.error());
  const auto& d = *r;
  // The third value is high byte first: bytes 0x01 and 0x2C give 300.
  const auto big_endian = static_cast<std::uint16_t>((d[5] << 8) | d[6]);
  return std::tuple{U16LE(d, 1), U16LE(d, 3), big_endian, U16LE(d, 7), U16LE(d, 9)};
}

verrors::Result<std::uint8_t> VelmorKB::BlockNumberRequest() {
  // Refused locally for any other address; nothing is sent.
  if (Addr() != 0) {
    return std::unexpected(
        RangeError(kBlockNumber, {}, "This command is available for device with address 0"));
  }
  auto r = Read(kBlockNumber, {}, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

verrors::Error VelmorKB::RelayOn(std::uint8_t ch, std::uint16_t timeout, std::uint16_t interval) {
  const std::uint8_t body[] = {ch, Lo(timeout), Hi(timeout), Lo(interval), Hi(interval)};
  // Checked on the values as given, so the error body shows the unrounded timeout.
  if (timeout > kMaxRelayTimeout || interval > kMaxRelayInterval) {
    return RangeError(kRelayOn, body,
                      util::Sprintf("Timeout should be 0..300. Interval should be 0..120 : "
                                    "timeout %d, interval %d",
                                    timeout, interval));
  }
  // Refused before anything is sent: the configuration has no such slot.
  if (ch < 1 || ch > 4) {
    return RangeError(kRelayOn, body, util::Sprintf("Channel should be 1..4: %d", ch));
  }
  // Only after both local checks does the driver spend a device exchange on reading the slot
  // configuration; a failed read is returned as it came.
  auto config = ChannelConfigurationRequest();
  if (!config) return config.error();
  if ((*config)[ch - 1] != kOutputChannel) {
    return RangeError(kRelayOn, body, util::Sprintf("Channel %d is not output", ch));
  }
  const auto rounded = RoundRelayTimeout(timeout, interval);
  // The body sent carries the rounded timeout, not the one checked above.
  const std::uint8_t sent[] = {ch, Lo(rounded), Hi(rounded), Lo(interval), Hi(interval)};
  return Quiet(kRelayOn, sent);
}

verrors::Result<std::uint16_t> VelmorKB::BoundsValueRequest(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(kBoundsValue, body, 2);
  if (!r) return std::unexpected(r.error());
  return U16LE(*r, 1);
}

verrors::Error VelmorKB::SetBound(std::uint8_t cmd, std::uint8_t ch, std::uint16_t bound) {
  const std::uint8_t body[] = {ch, Lo(bound), Hi(bound)};
  // Both limits are checked before sending: 4000 and 0 pass, 150 and 4100 are refused.
  if (bound > kMaxBound || bound % kBoundStep != 0) {
    return RangeError(cmd, body, "Bound value should be 0..4000 step 100");
  }
  return LinkOnly(cmd, body);
}

verrors::Error VelmorKB::SetLowerBound(std::uint8_t ch, std::uint16_t bound) {
  return SetBound(kSetLowerBound, ch, bound);
}

verrors::Error VelmorKB::SetUpperBound(std::uint8_t ch, std::uint16_t bound) {
  return SetBound(kSetUpperBound, ch, bound);
}

verrors::Error VelmorKB::SetTypeChannel(std::uint8_t ch, std::uint8_t type) {
  const std::uint8_t body[] = {ch, type};
  if (type > 1) return RangeError(kSetTypeChannel, body, "Channel type must be 1 or 0");
  return LinkOnly(kSetTypeChannel, body);
}

verrors::Error VelmorKB::AlarmRelayConfiguration(std::uint8_t first, std::uint8_t second,
                                                 std::uint16_t timeout, std::uint16_t interval) {
  const std::uint8_t body[] = {first, second, Lo(timeout), Hi(timeout), Lo(interval), Hi(interval)};
  if (timeout > kMaxRelayTimeout || interval > kMaxRelayInterval) {
    return RangeError(kAlarmRelayConfiguration, body,
                      "Timeout should be 0..300. Interval should be 0..120");
  }
  // Unlike RelayOn, the timeout goes out as given, with no rounding and no channel or
  // configuration check.
  return Quiet(kAlarmRelayConfiguration, body);
}

verrors::Error VelmorKB::RelayInvert(std::uint8_t value) {
  const std::uint8_t body[] = {value};
  // The value goes out unchecked.
  return Quiet(kRelayInvert, body);
}

std::pair<options::OptionsPtr, verrors::Error> VelmorKB::GetOptions() {
  auto set = std::make_shared<options::Options>();
  auto config = ChannelConfigurationRequest();
  // On a failed read the caller still gets an empty, non-null set beside the error.
  if (!config) return {set, config.error()};
  std::vector<options::OptionsPtr> ports;
  // One port set per configuration value, in order, so port n holds slot n.
  for (auto value : *config) {
    auto port = std::make_shared<options::Options>();
    port->Add(options::Option{"channel_configuration", value, "Конфигурация канала", "",
                              "ChannelConfigurationRequest"});
    ports.push_back(std::move(port));
  }
  set->AddPorts(std::move(ports));
  return {set, {}};
}

verrors::Error VelmorKB::SetOptions(const options::Options& set) {
  const auto ports = set.Ports();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // A null port is skipped but keeps its position, so later ports still get channel i + 1.
    if (!ports[i]) continue;
    const auto ch = static_cast<std::uint8_t>(i + 1);
    const auto& port = *ports[i];
    // Keys absent from a port are skipped; writes already sent stay in effect when a later one
    // fails.
    if (auto o = port.Get("lower_bound")) {
      if (auto err = SetLowerBound(ch, o->ValueAsUint16())) return err;
    }
    if (auto o = port.Get("upper_bound")) {
      if (auto err = SetUpperBound(ch, o->ValueAsUint16())) return err;
    }
    if (auto o = port.Get("channel_type")) {
      if (auto err = SetTypeChannel(ch, o->ValueAsByte())) return err;
    }
  }
  return {};
}

}  // namespace velmor::devices::velmorkb
