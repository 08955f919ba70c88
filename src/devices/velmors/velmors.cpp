/*
 * Driver of the S model: a static catalogue maps command names to member functions, and every
 * exchange goes through Read with either no body or a one-byte body. Readers take one byte from
 * the reply and turn it into a typed value with the matching FromByte function. Setters send the
 * value's Byte() and expect no data back. GetOptions and SetOptions handle the same four top-level
 * keys (sensitivity, mode, letter, speed) in the same order, and each stops at its first error.
 */
#include "devices/velmors/velmors.h"

#include "devices/base/base_commands.h"

namespace velmor::devices::velmors {

namespace {
// Command codes: 6 sets the bus address, 101 to 106 read single values, and 112 to 115 write the
// values read by 102 to 105.
constexpr std::uint8_t kSetAddress = 6;
constexpr std::uint8_t kSignalStrength = 101;
constexpr std::uint8_t kSensitivityThreshold = 102;
constexpr std::uint8_t kCurrentMode = 103;
constexpr std::uint8_t kLetter = 104;
constexpr std::uint8_t kSpeedOvercoming = 105;
constexpr std::uint8_t kSignalToThreshold = 106;
constexpr std::uint8_t kSetSensitivityThreshold = 112;
constexpr std::uint8_t kSetCurrentMode = 113;
constexpr std::uint8_t kSetLetter = 114;
constexpr std::uint8_t kSetSpeedOvercoming = 115;
}  // namespace

VelmorS::VelmorS(types::Type type) : BaseDevice(type) {}

verrors::Error VelmorS::Init(CirclePtr circle, std::uint8_t addr, types::Type type) {
  BaseDevice::Init(std::move(circle), addr);
  SetType(type);
  return {};
}

const types::Catalogue<VelmorS>& VelmorS::CommandCatalogue() {
  // The lambda runs once, on the first call, and the language makes that first initialisation
  // thread-safe. All instances then share this one catalogue.
  static const types::Catalogue<VelmorS> c = [] {
    types::Catalogue<VelmorS> c;
    base::AddBaseCommands(c)
        .Add("CurrentModeRequest", &VelmorS::CurrentModeRequest)
        .Add("LetterRequest", &VelmorS::LetterRequest)
        .Add("SensitivityThresholdRequest", &VelmorS::SensitivityThresholdRequest)
        .Add("SetAddress", &VelmorS::SetAddress)
        .Add("SetCurrentMode", &VelmorS::SetCurrentMode)
        .Add("SetLetter", &VelmorS::SetLetter)
        .Add("SetSensitivityThreshold", &VelmorS::SetSensitivityThreshold)
        .Add("SetSpeedOvercoming", &VelmorS::SetSpeedOvercoming)
        .Add("SignalStrengthRequest", &VelmorS::SignalStrengthRequest)
        .Add("SignalToThresholdRequest", &VelmorS::SignalToThresholdRequest)
        .Add("SpeedOvercomingRequest", &VelmorS::SpeedOvercomingRequest);
    return c;
  }();
  return c;
}

const types::CommandTable& VelmorS::Commands() const { return CommandCatalogue().Infos(); }

verrors::Result<util::Json> VelmorS::RunCommand(std::string_view name,
                                                const std::vector<util::Json>& args) {
  return CommandCatalogue().Run(*this, name, args);
}

// Asks for one data byte and takes it from index 1 of the reply. Index 0 is never used as the
// value.
verrors::Result<std::uint8_t> VelmorS::RequestByte(std::uint8_t cmd) {
  auto r = Read(cmd, {}, 1);
  if (!r) return std::unexpected(r.error());
  return (*r)[1];
}

verrors::Error VelmorS::SetByte(std::uint8_t cmd, std::uint8_t value) {
  const std::uint8_t body[] = {value};
  // The expected length is 0, so only success or failure matters and the reply contents are
  // dropped.
  auto r = Read(cmd, body, 0);
  return r ? verrors::Error() : r.error();
}

verrors::Result<StatusTable> VelmorS::StatusRequest() {
  auto b = RequestByte(base::kStatus);
  if (!b) return std::unexpected(b.error());
  // This model reports a single status, so the table has exactly one entry, under key 0.
  return StatusTable{{0, types::Signal(*b)}};
}

verrors::Result<base::ChannelConfiguration> VelmorS::ChannelConfigurationRequest() {
  // Returns a default-constructed configuration without sending anything to the device.
  return base::ChannelConfiguration{};
}

verrors::Result<std::uint8_t> VelmorS::SetAddress(std::uint8_t addr) {
  const std::uint8_t body[] = {addr};
  auto r = Read(kSetAddress, body, 1);
  if (!r) return std::unexpected(r.error());
  // The stored address changes only after the device has answered. A failed write keeps the old
  // address, so later requests still reach the device.
  SetAddr(addr);
  return (*r)[1];
}

verrors::Result<std::uint8_t> VelmorS::SignalStrengthRequest() {
  return RequestByte(kSignalStrength);
}
verrors::Result<std::uint8_t> VelmorS::SignalToThresholdRequest() {
  return RequestByte(kSignalToThreshold);
}
verrors::Result<Sensitivity> VelmorS::SensitivityThresholdRequest() {
  return base::Transform(RequestByte(kSensitivityThreshold), SensitivityFromByte);
}
verrors::Result<Mode> VelmorS::CurrentModeRequest() {
  return base::Transform(RequestByte(kCurrentMode), ModeFromByte);
}
verrors::Result<Letter> VelmorS::LetterRequest() {
  return base::Transform(RequestByte(kLetter), LetterFromByte);
}
verrors::Result<Speed> VelmorS::SpeedOvercomingRequest() {
  return base::Transform(RequestByte(kSpeedOvercoming), SpeedFromByte);
}

verrors::Error VelmorS::SetSensitivityThreshold(Sensitivity v) {
  return SetByte(kSetSensitivityThreshold, v.Byte());
}
verrors::Error VelmorS::SetCurrentMode(Mode v) { return SetByte(kSetCurrentMode, v.Byte()); }
verrors::Error VelmorS::SetLetter(Letter v) { return SetByte(kSetLetter, v.Byte()); }
verrors::Error VelmorS::SetSpeedOvercoming(Speed v) {
  return SetByte(kSetSpeedOvercoming, v.Byte());
}

std::pair<options::OptionsPtr, verrors::Error> VelmorS::GetOptions() {
  auto set = std::make_shared<options::Options>();
  std::vector<options::OptionsPtr> ports;
  // Each of the four port sets holds only channel_configuration, with value 0 and an empty setter
  // name, so this option can be read but not written.
  for (int i = 0; i < 4; ++i) {
    auto port = std::make_shared<options::Options>();
    port->Add(options::Option{"channel_configuration", 0, "Конфигурация канала", "",
                              "ChannelConfigurationRequest"});
    ports.push_back(std::move(port));
  }
  set->AddPorts(std::move(ports));

  // If any of these four reads fails, the returned set holds the ports but none of the top-level
  // options, because all four are added together below.
  auto sensitivity = SensitivityThresholdRequest();
  if (!sensitivity) return {set, sensitivity.error()};
  auto mode = CurrentModeRequest();
  if (!mode) return {set, mode.error()};
  auto letter = LetterRequest();
  if (!letter) return {set, letter.error()};
  auto speed = SpeedOvercomingRequest();
  if (!speed) return {set, speed.error()};
  set->Add(std::vector<options::Option>{
      {"sensitivity_threshold", sensitivity->Byte(), "Порог чувствительности",
       "SetSensitivityThreshold", "SensitivityThresholdRequest"},
      {"current_mode", mode->Byte(), "Текущий режим", "SetCurrentMode", "CurrentModeRequest"},
      {"letter", letter->Byte(), "Частотная литера", "SetLetter", "LetterRequest"},
      {"speed", speed->Byte(), "Скорость преодоления", "SetSpeedOvercoming",
       "SpeedOvercomingRequest"},
  });
  return {set, {}};
}

verrors::Error VelmorS::SetOptions(const options::Options& set) {
  // Keys missing from the set are skipped. The first failed write returns at once, and any writes
  // before it stay applied on the device. For example, a failure on "letter" leaves the new
  // sensitivity and mode in place.
  if (auto o = set.Get("sensitivity_threshold")) {
    if (auto err = SetSensitivityThreshold(SensitivityFromByte(o->ValueAsByte()))) return err;
  }
  if (auto o = set.Get("current_mode")) {
    if (auto err = SetCurrentMode(ModeFromByte(o->ValueAsByte()))) return err;
  }
  if (auto o = set.Get("letter")) {
    if (auto err = SetLetter(LetterFromByte(o->ValueAsByte()))) return err;
  }
  if (auto o = set.Get("speed")) {
    if (auto err = SetSpeedOvercoming(SpeedFromByte(o->ValueAsByte()))) return err;
  }
  return {};
}

}  // namespace velmor::devices::velmors
