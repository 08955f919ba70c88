/*
 * Implements the T family driver. Each channel request or setting is one Read exchange with the
 * channel as the first body byte, and the typed settings turn their codes into quantities. Reads
 * pass bytes through the FromByte normalisers, while writes with a free range are checked by
 * SetInRange before anything is sent. GetOptions and SetOptions walk the four channels in a fixed
 * key order and stop at the first failure. The disabled flank is set by SetFlankDisabled (also
 * registered in the command catalogue), masked by StatusRequest and cleared by Init.
 */
#include "devices/velmort/velmort.h"

#include <string>

#include "devices/base/base_commands.h"

namespace velmor::devices::velmort {

namespace {
// Command codes passed to Read or LinkOnly; the header gives the same number beside each method.
constexpr std::uint8_t kRemoteControl = 3;
constexpr std::uint8_t kAmplitude = 11;
constexpr std::uint8_t kStrength = 15;
constexpr std::uint8_t kThreshold = 17;
constexpr std::uint8_t kAccumulation = 19;
constexpr std::uint8_t kFront = 20;
constexpr std::uint8_t kLimit = 21;
constexpr std::uint8_t kAlarmTime = 22;
constexpr std::uint8_t kSelfControl = 23;
constexpr std::uint8_t kBlockNumber = 32;
constexpr std::uint8_t kSetStrength = 45;
constexpr std::uint8_t kSetBlockNumber = 46;
constexpr std::uint8_t kSetThreshold = 47;
constexpr std::uint8_t kSetAccumulation = 49;
constexpr std::uint8_t kSetFront = 50;
constexpr std::uint8_t kSetLimit = 51;
constexpr std::uint8_t kSetAlarmTime = 52;
constexpr std::uint8_t kSetSelfControl = 53;

// Signal code StatusRequest reports for a disabled flank, whatever the device sent for it.
constexpr std::uint8_t kOffSignal = 8;
}  // namespace

// Code 1..14 maps to 0.7..2.0 in steps of 0.1: code 4 gives (4 + 6) / 10 = 1.0 and code 14 gives
// 2.0, while code 0 or 15 gives 0.
float Threshold::Value() const { return b_ >= 1 && b_ <= 14 ? (b_ + 6) / 10.0f : 0.0f; }
// Code 1..19 maps to 50..950, so code 3 gives 150 and any other code gives 0; at most 950, the
// product fits in 16 bits.
std::uint16_t Accumulation::Value() const {
  return b_ >= 1 && b_ <= 19 ? static_cast<std::uint16_t>(50 * b_) : 0;
}
// Code 1..10 maps to 2..20, which fits the 8-bit result; code 11 gives 0.
std::uint8_t Front::Value() const {
  return b_ >= 1 && b_ <= 10 ? static_cast<std::uint8_t>(2 * b_) : 0;
}
// The code indexes the table: code 2 gives 100 and code 3 gives 1000, while code 4 or more gives 0
// instead of reading past the array.
std::uint16_t Limit::Value() const {
  static constexpr std::uint16_t kValues[] = {1, 10, 100, 1000};
  return b_ <= 3 ? kValues[b_] : 0;
}

// Values above 3 give an empty view instead of reading past the four names.
std::string_view ChannelName(std::uint8_t value) {
  static constexpr std::string_view kNames[] = {"OFF", "LF", "HF", "reserved"};
  return value <= 3 ? kNames[value] : "";
}

VelmorT::VelmorT(types::Type type) : BaseDevice(type) {}

// Clearing the flank before the base Init means a driver bound again starts with no masked flank.
verrors::Error VelmorT::Init(CirclePtr circle, std::uint8_t addr) {
  disabled_flank_.store(kNoDisabledFlank);
  return BaseDevice::Init(std::move(circle), addr);
}

const types::Catalogue<VelmorT>& VelmorT::CommandCatalogue() {
  // Built once on first use; as a function-local static, concurrent first calls wait for the one
  // build. Base commands are added first, then the family's own by name.
  static const types::Catalogue<VelmorT> c = [] {
    types::Catalogue<VelmorT> c;
    base::AddBaseCommands(c)
        .Add("AccumulationRequest", &VelmorT::AccumulationRequest)
        .Add("AlarmTimeRequest", &VelmorT::AlarmTimeRequest)
        .Add("AmplitudeRequest", &VelmorT::AmplitudeRequest)
        .Add("BlockNumberRequest", &VelmorT::BlockNumberRequest)
        .Add("FrontRequest", &VelmorT::FrontRequest)
        .Add("GetFlankDisabled", &VelmorT::GetFlankDisabled)
        .Add("LimitRequest", &VelmorT::LimitRequest)
        .Add("RemoteControl", &VelmorT::RemoteControl)
        .Add("SelfControlRequest", &VelmorT::SelfControlRequest)
        .Add("SetAccumulation", &VelmorT::SetAccumulation)
        .Add("SetAlarmTime", &VelmorT::SetAlarmTime)
        .Add("SetBlockNumber", &VelmorT::SetBlockNumber)
        .Add("SetFlankDisabled", &VelmorT::SetFlankDisabled)
        .Add("SetFront", &VelmorT::SetFront)
        .Add("SetLimit", &VelmorT::SetLimit)
        .Add("SetSelfControl", &VelmorT::SetSelfControl)
        .Add("SetStrength", &VelmorT::SetStrength)
        .Add("SetThreshold", &VelmorT::SetThreshold)
        .Add("StrengthRequest", &VelmorT::StrengthRequest)
        .Add("ThresholdRequest", &VelmorT::ThresholdRequest);
    return c;
  }();
  return c;
}

// Commands and RunCommand share the one catalogue, so VelmorT, VelmorT1 and VelmorT2 expose the
// same table.
const types::CommandTable& VelmorT::Commands() const { return CommandCatalogue().Infos(); }

verrors::Result<util::Json> VelmorT::RunCommand(std::string_view name,
                                                const std::vector<util::Json>& args) {
  return CommandCatalogue().Run(*this, name, args);
}

verrors::Result<StatusTable> VelmorT::StatusRequest() {
  auto r = Read(base::kStatus, {}, 0);
  if (!r) return std::unexpected(r.error());
  StatusTable flanks;
  // No data bytes are asked for, and the reply is read from index 1. A reply of size 2 yields only
  // flank 0, and one of size 3 or more yields flanks 0 and 1.
  for (std::size_t i = 1; i < r->size() && i <= 2; ++i) {
    flanks.emplace(static_cast<int>(i - 1), types::Signal((*r)[i]));
  }
  // The mask is applied after the reply through operator[], so a disabled flank 1 shows as off
  // even when the reply held only flank 0; negative values leave the table as read.
  const auto disabled = disabled_flank_.load();
  if (disabled == 0 || disabled == 1)
    flanks[static_cast<int>(disabled)] = types::Signal(kOffSignal);
  return flanks;
}

verrors::Error VelmorT::SetFlankDisabled(std::int64_t flank) {
  // Only the upper bound is checked. Any negative index is stored, and StatusRequest ignores it
  // because it masks only 0 and 1.
  if (flank >= 2) {
    return verrors::VelmorError::New(Fields()).Messagef("incorrect flank index: %d", flank);
  }
  disabled_flank_.store(flank);
  return {};
}

verrors::Error VelmorT::RemoteControl() { return LinkOnly(kRemoteControl, {}); }

verrors::Result<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t>>
VelmorT::AmplitudeRequest(std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  // Seven data bytes follow index 0. Bytes d[1..2] and d[3..4] are little-endian and returned
  // last, so d[1] = 0x34 with d[2] = 0x12 gives 0x1234; bytes d[5..7] are returned first.
  auto r = Read(kAmplitude, body, 7);
  if (!r) return std::unexpected(r.error());
  const auto& d = *r;
  return std::tuple{d[5], d[6], d[7], U16LE(d, 1), U16LE(d, 3)};
}

// Shared by the per-channel requests: the body is the channel alone, one data byte is expected,
// and the byte at index 1 is returned unnormalised.
verrors::Result<std::uint8_t> VelmorT::RequestByte(std::uint8_t cmd, std::uint8_t ch) {
  const std::uint8_t body[] = {ch};
  auto r = Read(cmd, body, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

verrors::Result<std::uint8_t> VelmorT::StrengthRequest(std::uint8_t ch) {
  return RequestByte(kStrength, ch);
}
verrors::Result<Threshold> VelmorT::ThresholdRequest(std::uint8_t ch) {
  // A successful byte goes through ThresholdFromByte, so a reply of 0 or 20 is reported as code 1.
  return base::Transform(RequestByte(kThreshold, ch), ThresholdFromByte);
}
verrors::Result<Accumulation> VelmorT::AccumulationRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kAccumulation, ch), AccumulationFromByte);
}
verrors::Result<Front> VelmorT::FrontRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kFront, ch), FrontFromByte);
}
// Here an out-of-range reply such as 7 becomes code 0 (limit 1), not code 1.
verrors::Result<Limit> VelmorT::LimitRequest(std::uint8_t ch) {
  return base::Transform(RequestByte(kLimit, ch), LimitFromByte);
}
verrors::Result<std::uint8_t> VelmorT::AlarmTimeRequest(std::uint8_t ch) {
  return RequestByte(kAlarmTime, ch);
}
verrors::Result<std::uint8_t> VelmorT::SelfControlRequest(std::uint8_t ch) {
  return RequestByte(kSelfControl, ch);
}

verrors::Result<std::uint8_t> VelmorT::BlockNumberRequest() {
  // No body, because the block number is not tied to a channel.
  auto r = Read(kBlockNumber, {}, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

// Writes expect no data bytes back; only the exchange's error matters, and an empty Error means
// success.
verrors::Error VelmorT::Set(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value) {
  const std::uint8_t body[] = {ch, value};
  auto r = Read(cmd, body, 0);
  return r ? verrors::Error() : r.error();
}

verrors::Error VelmorT::SetInRange(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value,
                                   std::uint8_t lo, std::uint8_t hi, std::string_view message) {
  // An out-of-range value is never sent. The error carries the command and the body that would
  // have gone, and %s in message gets the decimal value: alarm time 12 gives "Alarm time should be
  // 1..10: 12".
  if (value < lo || value > hi) {
    const std::uint8_t body[] = {ch, value};
    return RangeError(cmd, body, util::Sprintf(message, std::to_string(value)));
  }
  return Set(cmd, ch, value);
}

verrors::Error VelmorT::SetStrength(std::uint8_t ch, std::uint8_t value) {
  return SetInRange(kSetStrength, ch, value, 1, 9, "Strength should be 1..9: %s");
}

verrors::Error VelmorT::SetBlockNumber(std::uint8_t n) {
  // Block n goes out as n - 1 with channel byte 0, so n = 1 is sent as 0 and n = 128 as 127; for n
  // = 0 the error body shows the wrapped value 255.
  if (n < 1 || n > 128) {
    const std::uint8_t body[] = {0, static_cast<std::uint8_t>(n - 1)};
    return RangeError(kSetBlockNumber, body,
                      util::Sprintf("Block number should be 1..128: %s", std::to_string(n)));
  }
  return Set(kSetBlockNumber, 0, static_cast<std::uint8_t>(n - 1));
}

verrors::Error VelmorT::SetThreshold(std::uint8_t ch, Threshold v) {
  // Typed settings are sent as their stored byte with no range check; SetOptions normalises them
  // first with the FromByte functions.
  return Set(kSetThreshold, ch, v.Byte());
}
verrors::Error VelmorT::SetAccumulation(std::uint8_t ch, Accumulation v) {
  return Set(kSetAccumulation, ch, v.Byte());
}
verrors::Error VelmorT::SetFront(std::uint8_t ch, Front v) { return Set(kSetFront, ch, v.Byte()); }
verrors::Error VelmorT::SetLimit(std::uint8_t ch, Limit v) { return Set(kSetLimit, ch, v.Byte()); }

verrors::Error VelmorT::SetAlarmTime(std::uint8_t ch, std::uint8_t value) {
  return SetInRange(kSetAlarmTime, ch, value, 1, 10, "Alarm time should be 1..10: %s");
}

verrors::Error VelmorT::SetSelfControl(std::uint8_t ch, std::uint8_t value) {
  return SetInRange(kSetSelfControl, ch, value, 1, 50, "Self control should be 1..50: %s");
}

std::pair<options::OptionsPtr, verrors::Error> VelmorT::GetOptions() {
  auto config = ChannelConfigurationRequest();
  // The configuration is asked first; if it fails, nothing else is requested and an empty set
  // comes back beside the error.
  if (!config) return {std::make_shared<options::Options>(), config.error()};

  std::vector<options::OptionsPtr> ports;
  // Channel k + 1 takes configuration index k, so port 0 describes channel 1.
  for (std::uint8_t k = 0; k < 4; ++k) {
    const auto ch = static_cast<std::uint8_t>(k + 1);
    auto port = std::make_shared<options::Options>();
    port->Add(options::Option{"channel_configuration", (*config)[k], "Конфигурация канала", "",
                              "ChannelConfigurationRequest"});
    // One request at a time: the next is not sent after a failure.
    auto fail = [&](const verrors::Error& e) {
      return std::pair<options::OptionsPtr, verrors::Error>{std::make_shared<options::Options>(),
                                                            e};
    };
    // Typed results are reduced to their code byte so every option holds a plain byte, and errors
    // pass through.
    auto byte = [](auto r) {
      return base::Transform(std::move(r), [](auto v) { return v.Byte(); });
    };
    auto add = [&](const char* key, const char* title, const char* set, const char* get,
                   std::uint8_t value) {
      port->Add(options::Option{key, value, title, set, get});
    };

    // Seven requests in a fixed order. A failure on any channel discards the port sets already
    // built: a failed limit request on channel 3 also drops channels 1 and 2.
    auto strength = StrengthRequest(ch);
    if (!strength) return fail(strength.error());
    add("strength", "Усиление", "SetStrength", "StrengthRequest", *strength);
    auto threshold = byte(ThresholdRequest(ch));
    if (!threshold) return fail(threshold.error());
    add("threshold", "Порог", "SetThreshold", "ThresholdRequest", *threshold);
    auto accumulation = byte(AccumulationRequest(ch));
    if (!accumulation) return fail(accumulation.error());
    add("accumulation", "Накопление", "SetAccumulation", "AccumulationRequest", *accumulation);
    auto front = byte(FrontRequest(ch));
    if (!front) return fail(front.error());
    add("front", "Фронт", "SetFront", "FrontRequest", *front);
    auto limit = byte(LimitRequest(ch));
    if (!limit) return fail(limit.error());
    add("limit", "Предел", "SetLimit", "LimitRequest", *limit);
    auto alarm = AlarmTimeRequest(ch);
    if (!alarm) return fail(alarm.error());
    add("alarm_time", "Время тревоги", "SetAlarmTime", "AlarmTimeRequest", *alarm);
    auto self_control = SelfControlRequest(ch);
    if (!self_control) return fail(self_control.error());
    add("self_control_duration", "Длительность самоконтроля", "SetSelfControl",
        "SelfControlRequest", *self_control);
    ports.push_back(std::move(port));
  }
  auto set = std::make_shared<options::Options>();
  set->AddPorts(std::move(ports));

  // Asked only after all four channels succeed; if it fails, the port sets still come back,
  // without "block_number".
  auto block = BlockNumberRequest();
  if (!block) return {set, block.error()};
  set->Add(options::Option{"block_number", *block, "Номер блока (Адрес СО)", "SetBlockNumber",
                           "BlockNumberRequest"});
  return {set, {}};
}

verrors::Error VelmorT::SetOptions(const options::Options& set) {
  const auto ports = set.Ports();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // A null port set is skipped but still uses up its channel number, so the third entry always
    // writes channel 3.
    if (!ports[i]) continue;
    const auto ch = static_cast<std::uint8_t>(i + 1);
    const auto& port = *ports[i];
    auto byte = [&](const char* key) -> std::optional<std::uint8_t> {
      if (auto o = port.Get(key)) return o->ValueAsByte();
      return std::nullopt;
    };
    // Keys are written in the order GetOptions reads them. Strength, alarm time and self-control
    // are range-checked and may be refused without sending. The other four are normalised, so
    // threshold 20 is written as 1 and limit 9 as 0. The first error stops the write, later
    // channels included.
    if (auto v = byte("strength")) {
      if (auto err = SetStrength(ch, *v)) return err;
    }
    if (auto v = byte("threshold")) {
      if (auto err = SetThreshold(ch, ThresholdFromByte(*v))) return err;
    }
    if (auto v = byte("accumulation")) {
      if (auto err = SetAccumulation(ch, AccumulationFromByte(*v))) return err;
    }
    if (auto v = byte("front")) {
      if (auto err = SetFront(ch, FrontFromByte(*v))) return err;
    }
    if (auto v = byte("limit")) {
      if (auto err = SetLimit(ch, LimitFromByte(*v))) return err;
    }
    if (auto v = byte("alarm_time")) {
      if (auto err = SetAlarmTime(ch, *v)) return err;
    }
    if (auto v = byte("self_control_duration")) {
      if (auto err = SetSelfControl(ch, *v)) return err;
    }
  }
  return {};
}

}  // namespace velmor::devices::velmort
