/*
 * Drives the Q model: most reads send the channel number alone and take one byte or one
 * little-endian 16-bit value from index 1 of the reply, and most writes send channel and value
 * after an inclusive range check. Code-typed reads pass the byte through the FromByte normalisers,
 * and the crossing flags are renumbered when IsFW5 finds newer firmware, an answer cached in fw_
 * after the first successful read. GetOptions reads the channel configuration first and fills four
 * port sets key by key; SetOptions writes the top-level cross value, then each port's keys in a
 * fixed order.
 */
#include "devices/velmorq/velmorq.h"

#include <string>

#include "devices/base/base_commands.h"

namespace velmor::devices::velmorq {

namespace {
// Command numbers of this model, the first argument of each Read, LinkOnly and Checked call below.
constexpr std::uint8_t kRemoteControl = 3;
constexpr std::uint8_t kThreshold = 10;
constexpr std::uint8_t kAmplitude = 11;
constexpr std::uint8_t kFrequencyStart = 12;
constexpr std::uint8_t kFrequencyStop = 13;
constexpr std::uint8_t kPreset = 14;
constexpr std::uint8_t kStrength = 15;
constexpr std::uint8_t kRejection = 16;
constexpr std::uint8_t kThresholdNum = 17;
constexpr std::uint8_t kARP = 18;
constexpr std::uint8_t kImpulse = 19;
constexpr std::uint8_t kPause = 20;
constexpr std::uint8_t kWindow = 21;
constexpr std::uint8_t kImpulseCount = 22;
constexpr std::uint8_t kAlarmTimeCompatibility = 23;
constexpr std::uint8_t kCross = 24;
constexpr std::uint8_t kDelay = 25;
constexpr std::uint8_t kAlarmTime = 26;
constexpr std::uint8_t kCrossLockTime = 28;
constexpr std::uint8_t kAmplitudeStart = 29;
constexpr std::uint8_t kAmplitudeStop = 30;
constexpr std::uint8_t kCurrentLevel = 31;
constexpr std::uint8_t kBlockNumber = 32;
constexpr std::uint8_t kThresholdCut = 33;
constexpr std::uint8_t kThresholdCutTime = 34;
constexpr std::uint8_t kLastRecordBuffer = 35;
constexpr std::uint8_t kClearProtocol = 36;
constexpr std::uint8_t kCurrentTime = 37;
constexpr std::uint8_t kSetPreset = 44;
constexpr std::uint8_t kSetStrength = 45;
constexpr std::uint8_t kSetRejection = 46;
constexpr std::uint8_t kSetThreshold = 47;
constexpr std::uint8_t kSetARP = 48;
constexpr std::uint8_t kSetImpulse = 49;
constexpr std::uint8_t kSetPause = 50;
constexpr std::uint8_t kSetWindow = 51;
constexpr std::uint8_t kSetImpulseCount = 52;
constexpr std::uint8_t kSetAlarmTimeCompatibility = 53;
constexpr std::uint8_t kSetCross = 54;
constexpr std::uint8_t kSetDelay = 55;
constexpr std::uint8_t kSetTypeChannel = 56;
constexpr std::uint8_t kSetRejectionThreshold = 57;
constexpr std::uint8_t kSetCrossLockTime = 58;
constexpr std::uint8_t kSetRejectionFilter = 59;
constexpr std::uint8_t kSetThresholdCut = 60;
constexpr std::uint8_t kSetThresholdCutTime = 61;
constexpr std::uint8_t kSetCurrentTime = 62;
constexpr std::uint8_t kSetAlarmTime = 63;

// Channel configuration values that limit the LF-only and HF-only passes of GetOptions.
constexpr std::uint8_t kLF = 1;
constexpr std::uint8_t kHF = 2;
}  // namespace

VelmorQ::VelmorQ() : BaseDevice(types::Type(types::Type::kQ)) {}

// Built once on first use; the base commands are added first, then this model's under the names
// RunCommand accepts.
const types::Catalogue<VelmorQ>& VelmorQ::CommandCatalogue() {
  static const types::Catalogue<VelmorQ> c = [] {
    types::Catalogue<VelmorQ> c;
    base::AddBaseCommands(c)
        .Add("ARPRequest", &VelmorQ::ARPRequest)
        .Add("AlarmTimeCompatibilityRequest", &VelmorQ::AlarmTimeCompatibilityRequest)
        .Add("AlarmTimeRequest", &VelmorQ::AlarmTimeRequest)
        .Add("AmplitudeHFRequest", &VelmorQ::AmplitudeHFRequest)
        .Add("AmplitudeLFRequest", &VelmorQ::AmplitudeLFRequest)
        .Add("AmplitudeMeasurementStart", &VelmorQ::AmplitudeMeasurementStart)
        .Add("AmplitudeMeasurementStop", &VelmorQ::AmplitudeMeasurementStop)
        .Add("BlockNumberRequest", &VelmorQ::BlockNumberRequest)
        .Add("ClearProtocol", &VelmorQ::ClearProtocol)
        .Add("CrossLockTimeRequest", &VelmorQ::CrossLockTimeRequest)
        .Add("CrossRequest", &VelmorQ::CrossRequest)
        .Add("CurrentLevelRequest", &VelmorQ::CurrentLevelRequest)
        .Add("CurrentTimeRequest", &VelmorQ::CurrentTimeRequest)
        .Add("DelayRequest", &VelmorQ::DelayRequest)
        .Add("FrequencyMeasurementStart", &VelmorQ::FrequencyMeasurementStart)
        .Add("FrequencyMeasurementStop", &VelmorQ::FrequencyMeasurementStop)
        .Add("ImpulseCountRequest", &VelmorQ::ImpulseCountRequest)
        .Add("ImpulseRequest", &VelmorQ::ImpulseRequest)
        .Add("IsFW5", &VelmorQ::IsFW5)
        .Add("LastRecordBufferRequest", &VelmorQ::LastRecordBufferRequest)
        .Add("PauseRequest", &VelmorQ::PauseRequest)
        .Add("PresetRequest", &VelmorQ::PresetRequest)
        .Add("RejectionRequest", &VelmorQ::RejectionRequest)
        .Add("RemoteControl", &VelmorQ::RemoteControl)
        .Add("SetARP", &VelmorQ::SetARP)
        .Add("SetAlarmTime", &VelmorQ::SetAlarmTime)
        .Add("SetAlarmTimeCompatibility", &VelmorQ::SetAlarmTimeCompatibility)
        .Add("SetCross", &VelmorQ::SetCross)
        .Add("SetCrossLockTime", &VelmorQ::SetCrossLockTime)
        .Add("SetCurrentTime", &VelmorQ::SetCurrentTime)
        .Add("SetDelay", &VelmorQ::SetDelay)
        .Add("SetImpulse", &VelmorQ::SetImpulse)
        .Add("SetImpulseCount", &VelmorQ::SetImpulseCount)
        .Add("SetPause", &VelmorQ::SetPause)
        .Add("SetPreset", &VelmorQ::SetPreset)
        .Add("SetRejection", &VelmorQ::SetRejection)
        .Add("SetRejectionFilter", &VelmorQ::SetRejectionFilter)
        .Add("SetRejectionThreshold", &VelmorQ::SetRejectionThreshold)
        .Add("SetStrength", &VelmorQ::SetStrength)
        .Add("SetThreshold", &VelmorQ::SetThreshold)
        .Add("SetThresholdCut", &VelmorQ::SetThresholdCut)
        .Add("SetThresholdCutTime", &VelmorQ::SetThresholdCutTime)
        .Add("SetTypeChannel", &VelmorQ::SetTypeChannel)
        .Add("SetWindow", &VelmorQ::SetWindow)
        .Add("StrengthRequest", &VelmorQ::StrengthRequest)
        .Add("ThresholdCutRequest", &VelmorQ::ThresholdCutRequest)
        .Add("ThresholdCutTimeRequest", &VelmorQ::ThresholdCutTimeRequest)
        .Add("ThresholdNumRequest", &VelmorQ::ThresholdNumRequest)
        .Add("ThresholdRequest", &VelmorQ::ThresholdRequest)
        .Add("WindowRequest", &VelmorQ::WindowRequest);
    return c;
  }();
  return c;
}

// The table lives inside the static catalogue, so every Q device returns the same reference.
const types::CommandTable& VelmorQ::Commands() const { return CommandCatalogue().Infos(); }

verrors::Result<util::Json> VelmorQ::RunCommand(std::string_view name,
                                                const std::vector<util::Json>& args) {
  return CommandCatalogue().Run(*this, name, args);
}

// fw_ is loaded and stored atomically; two first callers may both query the device and store the
// same value.
bool VelmorQ::IsFW5() {
  auto fw = fw_.load();
  // 0 means not yet read: a failed request returns false without storing, so the next call asks
  // the device again.
  if (fw == 0) {
    auto v = FirmwareVersionRequest();
    if (!v) return false;
    // Major byte high, minor byte low: version 5.5 becomes 0x0505.
    fw = static_cast<std::uint16_t>((std::get<0>(*v) << 8) | std::get<1>(*v));
    fw_.store(fw);
  }
  // Both parts must be at least 5: 5.5 and 6.7 pass, 5.4 does not.
  return (fw >> 8) >= 5 && (fw & 0xff) >= 5;
}

// Sends the channel as the whole body and returns the reply's byte at index 1; shared by every
// one-byte read below.
verrors::Result<std::uint8_t> VelmorQ::RequestByte(std::uint8_t cmd, std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(cmd, body, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

// Same exchange with a two-byte reply, read low byte first from index 1.
verrors::Result<std::uint16_t> VelmorQ::RequestU16(std::uint8_t cmd, std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(cmd, body, 2);
  if (!r) return std::unexpected(r.error());
  return U16LE(*r, 1);
}

verrors::Error VelmorQ::RemoteControl() { return LinkOnly(kRemoteControl, {}); }
verrors::Result<std::uint8_t> VelmorQ::ThresholdRequest(std::uint8_t ch) {
  return RequestByte(kThreshold, ch);
}

// Builds the decode-failed error both amplitude reads return when the reply is shorter than their
// band needs.
verrors::Error VelmorQ::AmplitudeTooShort(std::string_view band) const {
  return NewError()
      .Type(verrors::kDecodeFailed)
      .Messagef("Identifier: %d on addr %d, wrong out parameters count %s", Type().Byte(), Addr(),
                band);
}

verrors::Result<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>> VelmorQ::AmplitudeLFRequest(
    std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  // Passes 0 as the length and checks the size here, since LF and HF share command 11 and read
  // replies of different lengths.
  auto r = Read(kAmplitude, body, 0);
  if (!r) return std::unexpected(r.error());
  // Index 0 plus five data bytes: two 16-bit values at 1 and 3, then a byte at 5.
  if (r->size() < 1 + 5) return std::unexpected(AmplitudeTooShort("LF"));
  return std::tuple{U16LE(*r, 1), U16LE(*r, 3), (*r)[5]};
}

verrors::Result<
    std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint8_t>>
VelmorQ::AmplitudeHFRequest(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(kAmplitude, body, 0);
  if (!r) return std::unexpected(r.error());
  // Ten bytes: four 16-bit values at 1, 3, 5 and 7, and a byte at 9; a reply long enough for HF
  // also passes the LF check.
  if (r->size() < 1 + 9) return std::unexpected(AmplitudeTooShort("HF"));
  return std::tuple{U16LE(*r, 1), U16LE(*r, 3), U16LE(*r, 5), U16LE(*r, 7), (*r)[9]};
}

verrors::Error VelmorQ::FrequencyMeasurementStart(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  // A start only sends the channel through Checked; the matching stop command returns the measured
  // 16-bit value.
  return Checked(kFrequencyStart, body);
}
verrors::Result<std::uint16_t> VelmorQ::FrequencyMeasurementStop(std::uint8_t ch) {
  return RequestU16(kFrequencyStop, ch);
}
verrors::Result<std::uint8_t> VelmorQ::PresetRequest(std::uint8_t ch) {
  return RequestByte(kPreset, ch);
}
verrors::Result<std::uint8_t> VelmorQ::StrengthRequest(std::uint8_t ch) {
  return RequestByte(kStrength, ch);
}
verrors::Result<Rejection> VelmorQ::RejectionRequest(std::uint8_t ch) {
  // An out-of-range reply is normalised, not refused: bytes 0 and 18 both come back as
  // Rejection(1).
  return base::Transform(RequestByte(kRejection, ch), RejectionFromByte);
}
verrors::Result<std::uint8_t> VelmorQ::ThresholdNumRequest(std::uint8_t ch) {
  return RequestByte(kThresholdNum, ch);
}
verrors::Result<ARP> VelmorQ::ARPRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kARP, ch), ARPFromByte);
}
verrors::Result<Impulse> VelmorQ::ImpulseRequest(std::uint8_t ch) {
  // Normalised the same way: an impulse byte of 20 becomes 2.
  return base::Transform(RequestByte(kImpulse, ch), ImpulseFromByte);
}
verrors::Result<Pause> VelmorQ::PauseRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kPause, ch), PauseFromByte);
}
verrors::Result<Window> VelmorQ::WindowRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kWindow, ch), WindowFromByte);
}
verrors::Result<std::uint8_t> VelmorQ::ImpulseCountRequest(std::uint8_t ch) {
  return RequestByte(kImpulseCount, ch);
}
verrors::Result<std::uint8_t> VelmorQ::AlarmTimeCompatibilityRequest(std::uint8_t ch) {
  return RequestByte(kAlarmTimeCompatibility, ch);
}

verrors::Result<Cross> VelmorQ::CrossRequest() {
  // Command 24 takes no channel and returns one flag byte.
  auto r = Read(kCross, {}, 1);
  if (!r) return std::unexpected(r.error());
  const Cross cross((*r)[1]);
  // On the first call this may also query the firmware version; if that query fails, the byte is
  // returned unconverted.
  return IsFW5() ? ConvertFromFM5(cross) : cross;
}

verrors::Result<Delay> VelmorQ::DelayRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kDelay, ch), DelayFromByte);
}
verrors::Result<std::uint8_t> VelmorQ::AlarmTimeRequest(std::uint8_t ch) {
  return RequestByte(kAlarmTime, ch);
}
verrors::Result<std::uint8_t> VelmorQ::CrossLockTimeRequest(std::uint8_t ch) {
  return RequestByte(kCrossLockTime, ch);
}
verrors::Error VelmorQ::AmplitudeMeasurementStart(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  return Checked(kAmplitudeStart, body);
}
verrors::Result<std::uint16_t> VelmorQ::AmplitudeMeasurementStop(std::uint8_t ch) {
  return RequestU16(kAmplitudeStop, ch);
}
verrors::Result<std::uint16_t> VelmorQ::CurrentLevelRequest(std::uint8_t ch) {
  return RequestU16(kCurrentLevel, ch);
}

verrors::Result<std::uint8_t> VelmorQ::BlockNumberRequest() {
  // Refused locally, with nothing sent, when the address is not 0.
  if (Addr() != 0) {
    return std::unexpected(
        RangeError(kBlockNumber, {}, "This command is available for device with address 0"));
  }
  auto r = Read(kBlockNumber, {}, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

verrors::Result<std::uint8_t> VelmorQ::ThresholdCutRequest(std::uint8_t ch) {
  return RequestByte(kThresholdCut, ch);
}
verrors::Result<std::uint8_t> VelmorQ::ThresholdCutTimeRequest(std::uint8_t ch) {
  return RequestByte(kThresholdCutTime, ch);
}

verrors::Result<std::tuple<std::uint16_t, StatusTable>> VelmorQ::LastRecordBufferRequest() {
  auto r = Read(kLastRecordBuffer, {}, 4);
  if (!r) return std::unexpected(r.error());
  // A 16-bit value at index 1, then the status table decoded from index 5 to the reply's end.
  return std::tuple{U16LE(*r, 1), base::DecodeStatus(std::span(*r).subspan(5))};
}

verrors::Error VelmorQ::ClearProtocol() { return LinkOnly(kClearProtocol, {}); }

verrors::Result<std::uint32_t> VelmorQ::CurrentTimeRequest() {
  auto r = Read(kCurrentTime, {}, 4);
  if (!r) return std::unexpected(r.error());
  const auto& d = *r;
  // Four bytes low first: 0x10, 0x00, 0x00, 0x00 gives 16.
  return static_cast<std::uint32_t>(d[1]) | (static_cast<std::uint32_t>(d[2]) << 8) |
         (static_cast<std::uint32_t>(d[3]) << 16) | (static_cast<std::uint32_t>(d[4]) << 24);
}

// Only the value is checked, lo and hi inclusive; the channel goes out unchecked. The message is a
// format with one %s, filled with the value's decimal text.
verrors::Error VelmorQ::SetInRange(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value,
                                   std::uint8_t lo, std::uint8_t hi, std::string_view message) {
  const std::uint8_t body[] = {ch, value};
  if (value < lo || value > hi) {
    // SetPreset(1, 9) returns "Preset value should be 0..7: 9" and sends nothing.
    return RangeError(cmd, body, util::Sprintf(message, std::to_string(value)));
  }
  return LinkOnly(cmd, body);
}

verrors::Error VelmorQ::SetPreset(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetPreset, ch, v, 0, 7, "Preset value should be 0..7: %s");
}
verrors::Error VelmorQ::SetStrength(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetStrength, ch, v, 1, 8, "Strength value should be 1..8: %s");
}
verrors::Error VelmorQ::SetRejection(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetRejection, ch, v, 0, 16, "Rejection value should be 0..16: %s");
}
verrors::Error VelmorQ::SetThreshold(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetThreshold, ch, v, 0, 29, "Threshold value should be 0..29: %s");
}
verrors::Error VelmorQ::SetARP(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetARP, ch, v, 0, 5, "ARP value should be 0..5: %s");
}
verrors::Error VelmorQ::SetImpulse(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetImpulse, ch, v, 2, 14, "Impulse value should be 2..14: %s");
}
verrors::Error VelmorQ::SetPause(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetPause, ch, v, 1, 9, "Pause value should be 1..9: %s");
}
verrors::Error VelmorQ::SetWindow(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetWindow, ch, v, 0, 11, "Window value should be 0..11: %s");
}
verrors::Error VelmorQ::SetImpulseCount(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetImpulseCount, ch, v, 1, 10, "Count impulse value should be 1..10: %s");
}
verrors::Error VelmorQ::SetAlarmTimeCompatibility(std::uint8_t v) {
  // This write has no channel: its body is the value alone.
  const std::uint8_t body[] = {v};
  if (v < 1 || v > 5) {
    return RangeError(kSetAlarmTimeCompatibility, body,
                      util::Sprintf("Alarm time value should be 1..5: %s", std::to_string(v)));
  }
  return LinkOnly(kSetAlarmTimeCompatibility, body);
}
verrors::Error VelmorQ::SetCross(Cross value) {
  // Newer firmware takes a leading 0 byte and the flags reversed, with bits 6 and 7 dropped by
  // ConvertToFM5; older firmware gets the byte exactly as given.
  if (IsFW5()) {
    const std::uint8_t body[] = {0x00, ConvertToFM5(value).Byte()};
    return LinkOnly(kSetCross, body);
  }
  const std::uint8_t body[] = {value.Byte()};
  return LinkOnly(kSetCross, body);
}
verrors::Error VelmorQ::SetDelay(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetDelay, ch, v, 2, 13, "Delay value should be 2..13: %s");
}
// Accepts 0..3, the four values ChannelName names.
verrors::Error VelmorQ::SetTypeChannel(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetTypeChannel, ch, v, 0, 3, "Type channel value should be 0..3: %s");
}
verrors::Error VelmorQ::SetRejectionThreshold(std::uint8_t ch, std::uint8_t v) {
  // Sent without any range check.
  const std::uint8_t body[] = {ch, v};
  return LinkOnly(kSetRejectionThreshold, body);
}
verrors::Error VelmorQ::SetCrossLockTime(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetCrossLockTime, ch, v, 1, 10, "Cross lock time value should be 1..10: %s");
}
// Same 0..16 check and message text as SetRejection, under command 59.
verrors::Error VelmorQ::SetRejectionFilter(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetRejectionFilter, ch, v, 0, 16, "Rejection value should be 0..16: %s");
}
verrors::Error VelmorQ::SetThresholdCut(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetThresholdCut, ch, v, 0, 29, "Threshold cut value should be 0..29: %s");
}
verrors::Error VelmorQ::SetThresholdCutTime(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetThresholdCutTime, ch, v, 1, 15,
                    "Threshold cut time value should be 1..15: %s");
}
verrors::Error VelmorQ::SetCurrentTime(std::uint32_t t) {
  // Low byte first, the reverse of CurrentTimeRequest's decoding, so 16 goes out as 0x10, 0x00,
  // 0x00, 0x00.
  const std::uint8_t body[] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                               static_cast<std::uint8_t>(t >> 16),
                               static_cast<std::uint8_t>(t >> 24)};
  return LinkOnly(kSetCurrentTime, body);
}
verrors::Error VelmorQ::SetAlarmTime(std::uint8_t ch, std::uint8_t v) {
  return SetInRange(kSetAlarmTime, ch, v, 1, 5, "Alarm time value should be 1..5: %s");
}

std::pair<options::OptionsPtr, verrors::Error> VelmorQ::GetOptions() {
  auto set = std::make_shared<options::Options>();
  // The configuration decides which ports the LF-only and HF-only passes visit, so it is read
  // before anything else; on failure the empty set comes back with the error.
  auto config = ChannelConfigurationRequest();
  if (!config) return {set, config.error()};

  std::vector<options::OptionsPtr> ports;
  // One port set per configuration value, in order; port index k holds channel k + 1.
  for (auto value : *config) {
    auto port = std::make_shared<options::Options>();
    port->Add(options::Option{"channel_configuration", value, "Конфигурация канала", "",
                              "ChannelConfigurationRequest"});
    ports.push_back(std::move(port));
  }
  // ports is kept rather than moved: the passes below add their options through these same
  // pointers.
  set->AddPorts(ports);

  // One pass of a key over the four ports; `only` limits it to LF or HF
  // channels. The first failing request ends the whole read.
  using Request = verrors::Result<std::uint8_t> (VelmorQ::*)(std::uint8_t);
  // request is a member pointer; those returning a plain byte store it directly, those returning a
  // code type store its Byte(), the branch being picked at compile time.
  auto pass = [&](const char* key, const char* title, const char* set_method,
                  const char* get_method, auto request, int only = -1) -> verrors::Error {
    for (std::uint8_t k = 0; k < 4; ++k) {
      // only is -1 for every port; otherwise a port whose configuration value differs is skipped,
      // so rejection_value is read only on ports configured 1 (LF).
      if (only >= 0 && (*config)[k] != only) continue;
      // Channels are numbered from 1, so port index 0 asks channel 1.
      auto r = (this->*request)(static_cast<std::uint8_t>(k + 1));
      if (!r) return r.error();
      std::uint8_t byte;
      if constexpr (std::is_same_v<decltype(request), Request>) {
        byte = *r;
      } else {
        byte = r->Byte();
      }
      ports[k]->Add(options::Option{key, byte, title, set_method, get_method});
    }
    return {};
  };
  // The set returned on failure keeps every option read before the failing request.
  auto fail = [&](verrors::Error e) { return std::pair{set, std::move(e)}; };

  if (auto e = pass("strength", "коэффициент усиления", "SetStrength", "StrengthRequest",
                    &VelmorQ::StrengthRequest)) {
    return fail(e);
  }
  if (auto e = pass("rejection_value", "номер фильтра режекции", "SetRejection", "RejectionRequest",
                    &VelmorQ::RejectionRequest, kLF)) {
    return fail(e);
  }
  // SetOptions still writes this key, through SetThreshold.
  if (auto e = pass("threshold_num", "номер порога канала (мВ)", "", "ThresholdNumRequest",
                    &VelmorQ::ThresholdNumRequest)) {
    return fail(e);
  }
  if (auto e = pass("arp", "АРП", "SetARP", "ARPRequest", &VelmorQ::ARPRequest)) return fail(e);
  if (auto e = pass("impulse", "Импульс (длительность, не менее)", "SetImpulse", "ImpulseRequest",
                    &VelmorQ::ImpulseRequest)) {
    return fail(e);
  }
  if (auto e = pass("pause", "Пауза (длительность, не менее)", "SetPause", "PauseRequest",
                    &VelmorQ::PauseRequest)) {
    return fail(e);
  }
  if (auto e = pass("window", "Окно (счета, сек)", "SetWindow", "WindowRequest",
                    &VelmorQ::WindowRequest)) {
    return fail(e);
  }
  if (auto e = pass("impulse_count", "Количество импульсов", "SetImpulseCount",
                    "ImpulseCountRequest", &VelmorQ::ImpulseCountRequest)) {
    return fail(e);
  }
  if (auto e = pass("alarm_time", "Время тревоги (сек)", "SetAlarmTime", "AlarmTimeRequest",
                    &VelmorQ::AlarmTimeRequest)) {
    return fail(e);
  }
  // The cross flags are read once, between the alarm_time and delay passes, and stored at the top
  // level of the set, not in a port.
  auto cross = CrossRequest();
  if (!cross) return fail(cross.error());
  set->Add(options::Option{"cross", cross->Byte(), "Кросс", "SetCross", "CrossRequest"});
  if (auto e = pass("delay", "Задержка", "SetDelay", "DelayRequest", &VelmorQ::DelayRequest)) {
    return fail(e);
  }
  if (auto e = pass("cross_lock_time", "Время блокировки при кроссе", "SetCrossLockTime",
                    "CrossLockTimeRequest", &VelmorQ::CrossLockTimeRequest)) {
    return fail(e);
  }
  // Both threshold-cut keys are read only on ports configured 2 (HF).
  if (auto e = pass("threshold_cut", "Порог перепила", "SetThresholdCut", "ThresholdCutRequest",
                    &VelmorQ::ThresholdCutRequest, kHF)) {
    return fail(e);
  }
  if (auto e = pass("threshold_cut_time", "Время перепила", "SetThresholdCutTime",
                    "ThresholdCutTimeRequest", &VelmorQ::ThresholdCutTimeRequest, kHF)) {
    return fail(e);
  }
  // On success the error is empty and the set holds the configuration, every pass's options and
  // the cross value.
  return {set, {}};
}

verrors::Error VelmorQ::SetOptions(const options::Options& set) {
  // The top-level cross value is written before any port key; if it fails, no port is written.
  if (auto o = set.Get("cross")) {
    if (auto err = SetCross(Cross(o->ValueAsByte()))) return err;
  }
  using Setter = verrors::Error (VelmorQ::*)(std::uint8_t, std::uint8_t);
  // One port key: its name in the set, the setter taking channel and value, and a normaliser
  // applied to the stored byte first.
  struct Key {
    const char* name;
    Setter setter;
    std::uint8_t (*normalise)(std::uint8_t);
  };
  // Captureless lambdas, so each converts to the plain function pointer normalise holds.
  static constexpr auto kAsIs = [](std::uint8_t b) { return b; };
  // Written in this order within each port: rejection_value 0 or 20 becomes 1, impulse 1 becomes
  // 2, window 12 becomes 0, delay 14 becomes 2; keys passed as they are rely on the setter's own
  // range check.
  static const Key kKeys[] = {
      {"strength", &VelmorQ::SetStrength, kAsIs},
      {"rejection_value", &VelmorQ::SetRejection,
       [](std::uint8_t b) -> std::uint8_t { return b == 0 || b > 17 ? 1 : b; }},
      {"threshold_num", &VelmorQ::SetThreshold, kAsIs},
      {"arp", &VelmorQ::SetARP, kAsIs},
      {"impulse", &VelmorQ::SetImpulse, [](std::uint8_t b) { return ImpulseFromByte(b).Byte(); }},
      {"pause", &VelmorQ::SetPause, [](std::uint8_t b) { return PauseFromByte(b).Byte(); }},
      {"window", &VelmorQ::SetWindow, [](std::uint8_t b) { return WindowFromByte(b).Byte(); }},
      {"impulse_count", &VelmorQ::SetImpulseCount, kAsIs},
      {"alarm_time", &VelmorQ::SetAlarmTime, kAsIs},
      {"delay", &VelmorQ::SetDelay, [](std::uint8_t b) { return DelayFromByte(b).Byte(); }},
      {"channel_configuration", &VelmorQ::SetTypeChannel, kAsIs},
      {"rejection_threshold", &VelmorQ::SetRejectionThreshold, kAsIs},
      {"cross_lock_time", &VelmorQ::SetCrossLockTime, kAsIs},
      {"threshold_cut", &VelmorQ::SetThresholdCut, kAsIs},
      {"threshold_cut_time", &VelmorQ::SetThresholdCutTime, kAsIs},
  };
  const auto ports = set.Ports();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto ch = static_cast<std::uint8_t>(i + 1);
    // A null port is skipped, but ch already follows its position, so the next port still gets its
    // own channel number.
    if (!ports[i]) continue;
    for (const auto& key : kKeys) {
      auto o = ports[i]->Get(key.name);
      if (!o) continue;
      // The first failing write ends the loop; writes already sent for earlier keys and ports stay
      // in effect.
      if (auto err = (this->*key.setter)(ch, key.normalise(o->ValueAsByte()))) return err;
    }
  }
  return {};
}

}  // namespace velmor::devices::velmorq
