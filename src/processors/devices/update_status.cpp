/*
 * Polls one device and turns each port's status byte into stored flags, events and a readable
 * signals text. UpdateStatus asks the driver for the port statuses and passes each port numbered
 * 0..255 to PortSignals. It then waits the configured pause for T-family types. PortSignals walks
 * kFlags in order: it tests every meaning of the byte with the flag's driver test and stores the
 * outcome through the port setter. It publishes an event only when the setter reports a change and
 * the flag has an event type. On a port's first poll, the flags found off are handed to the alarms
 * processor to clear.
 */
#include "processors/devices/update_status.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/device.h"
#include "events/events.h"
#include "logging/registry.h"
#include "options/options.h"
#include "processors/alarms/alarms.h"
#include "types/alarm.h"
#include "types/circle.h"
#include "types/event.h"
#include "types/port.h"

namespace velmor::processors::devices {
namespace {

namespace drivers = ::velmor::devices;
using drivers::types::Signal;

// One port flag: the driver's test, the record's setter and its events. A
// flag without an event type changes silently.
struct Flag {
  // Called on the driver for one signal meaning; true when that meaning carries this flag.
  bool (drivers::Device::*test)(Signal) const;
  // Port setter whose result, as PortSignals uses it, is true when the stored value changed; that
  // is what triggers an event.
  bool (types::Port::*set)(bool);
  // An empty type means no event and no first-poll clearing; only the off flag has one.
  std::string_view type;
  std::string_view on_message;
  std::string_view off_message;
  bool port_zero_only;  // block opening: read on port 0, its event names no port
};

// In the order the flags are updated.
constexpr Flag kFlags[] = {
    {&drivers::Device::SignalIsAlarm, &types::Port::SetAlarm, types::kEventAlarm, "Alarm state",
     types::kNormalAfterAlarm, false},
    {&drivers::Device::SignalIsFault, &types::Port::SetFault, types::kEventFault, "Fault state",
     types::kNormalAfterFault, false},
    {&drivers::Device::SignalIsOff, &types::Port::SetOff, {}, {}, {}, false},
    {&drivers::Device::SignalIsBlockOpening, &types::Port::SetBlockOpening,
     types::kEventBlockOpening, "Block opening state", types::kNormalAfterBlockOpening, true},
    {&drivers::Device::SignalIsCableShortCircuit, &types::Port::SetCableShortCircuit,
     types::kEventCableShortCircuit, "Cable short circuit state",
     types::kNormalAfterCableShortCircuit, false},
    {&drivers::Device::SignalIsCableBreak, &types::Port::SetCableBreak, types::kEventCableBreak,
     "Cable break state", types::kNormalAfterCableBreak, false},
};

// Compared by type byte, so only T, T1 and T2 get the status-request pause.
bool NeedsTPause(drivers::types::Type type) {
  const auto code = type.Byte();
  return code == drivers::types::Type::kT || code == drivers::types::Type::kT1 ||
         code == drivers::types::Type::kT2;
}

// The names of the reported signals: an off signal alone; otherwise every
// signal but "normal" beside others, sorted and joined.
std::string SignalsText(const drivers::Device& driver, const std::vector<Signal>& list) {
  const auto& table = driver.Signals();
  std::vector<std::string> names;
  for (const Signal s : list) {
    // With two or more meanings, normal ones are dropped, so a byte meaning normal and alarm shows
    // only the alarm; a lone normal meaning is kept.
    if (list.size() >= 2 && driver.SignalIsNormal(s)) continue;
    if (driver.SignalIsOff(s)) {
      // An off meaning replaces every name gathered so far and ends the loop, so the text is that
      // single name.
      names = {s.String(table)};
      break;
    }
    names.push_back(s.String(table));
  }
  // Sorting makes the text independent of the order in which Meanings returns the signals.
  std::ranges::sort(names);
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

void PortSignals(const std::shared_ptr<types::Device>& device, std::uint8_t number, Signal signal) {
  const auto driver = device->GetDevice();
  if (!driver) return;
  // This is read before EnsurePort creates the record, so it is true only the first time this port
  // is evaluated.
  const bool first_poll = !device->GetPort(number);
  const auto port = device->EnsurePort(number);
  const auto list = signal.Meanings(driver->Signals());
  const auto circle = device->GetCircle();
  std::vector<types::AlarmPoint> off_at_first_poll;
  for (const Flag& flag : kFlags) {
    // On ports other than 0 the block-opening flag is neither tested nor stored.
    if (flag.port_zero_only && number != 0) continue;
    // A flag is on when any single meaning of the byte passes the driver's test.
    const bool on = std::ranges::any_of(list, [&](Signal s) { return ((*driver).*flag.test)(s); });
    if (first_poll && !on && !flag.type.empty()) {
      // A missing circle gives an empty circle ID; PortID is the port number only for port-kind
      // types and 0 otherwise.
      off_at_first_poll.push_back(
          {.CircleID = circle ? circle->ID() : std::string(),
           .DeviceID = device->Addr(),
           .PortID = types::IsPortKind(flag.type) ? number : std::uint8_t{0},
           .Kind = std::string(flag.type)});
    }
    // Test and store in one locked step: two overlapping polls publish a change once.
    if (!((*port).*flag.set)(on) || flag.type.empty()) continue;
    // On uses the flag's type and on-message, off uses the normal-state type and off-message; a
    // block-opening event carries no port.
    events::PublishInBackground(
        types::NewEvent(on ? types::EventType(flag.type) : types::kEventNormalState, circle, device,
                        flag.port_zero_only ? nullptr : port,
                        std::string(on ? flag.on_message : flag.off_message)));
  }
  // Rewritten on every poll, even when no flag changed.
  port->SetSignals(SignalsText(*driver, list));
  // All flags are stored before one batch clear stamped now; this is skipped when there is no
  // alarms processor.
  if (auto* alarms = processors::alarms::Get(); alarms && !off_at_first_poll.empty()) {
    alarms->ClearAtFirstPoll(off_at_first_poll, util::Time::Now());
  }
}

verrors::Error UpdateStatus(const std::shared_ptr<types::Device>& device) {
  const auto circle = device->GetCircle();
  auto& log = logging::Main();
  // The device and circle fields are only gathered when debug output is enabled.
  if (log.IsLevelEnabled(logging::Level::kDebug)) {
    log.WithFields(device->Fields())
        .WithFields(circle ? circle->Fields() : verrors::Fields{})
        .Debug("Enter in device update status process");
  }
  const auto driver = device->GetDevice();
  if (!driver) {
    return verrors::VelmorError::New(device->Fields())
        .Type(verrors::kUnknownDevice)
        .Message("device record without driver");
  }
  auto status = driver->StatusRequest();
  if (!status) return status.error();
  for (const auto& [number, signal] : *status) {
    // Out-of-range numbers are skipped, not narrowed, since a cast would turn 256 into port 0.
    if (number < 0 || number > 0xFF) continue;
    PortSignals(device, static_cast<std::uint8_t>(number), signal);
  }
  const options::Options* config = options::Get();
  // With no options loaded the pause is zero, which skips the wait entirely.
  const util::Duration pause = config ? config->WorkaroundTStatusRequest : util::Duration{};
  if (NeedsTPause(driver->Type()) && pause > util::Duration::zero()) {
    // A closed circle needs no pause.
    if (circle) {
      circle->WaitClosed(pause);
    } else {
      // Without a circle to wait on, the full pause is slept.
      std::this_thread::sleep_for(pause);
    }
  }
  return {};
}

}  // namespace velmor::processors::devices
