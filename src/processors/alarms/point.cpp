#include "processors/alarms/point.h"

#include <algorithm>
#include <string_view>

#include "types/event_type.h"

namespace velmor::processors::alarms {
namespace {

// An event that ends a kind: its type and, where the type says too little,
// its message. A circle's own events carry no device, so they end the loss
// of the whole circle and a device's end that device's.
struct Ending {
  std::string_view type;
  std::string_view message;  // empty: any
  std::string_view kind;
};

constexpr Ending kEndings[] = {
    {types::kEventNormalState, types::kNormalAfterAlarm, types::kEventAlarm},
    {types::kEventNormalState, types::kNormalAfterFault, types::kEventFault},
    {types::kEventNormalState, types::kNormalAfterBlockOpening, types::kEventBlockOpening},
    {types::kEventNormalState, types::kNormalAfterCableShortCircuit,
     types::kEventCableShortCircuit},
    {types::kEventNormalState, types::kNormalAfterCableBreak, types::kEventCableBreak},
    {types::kEventNormalState, types::kNormalCircleActiveAgain, types::kEventDeviceMissing},
    {types::kEventNormalState, types::kNormalCircleReconnected, types::kEventDeviceMissing},
    {types::kEventDeviceFound, {}, types::kEventDeviceMissing},
    {types::kEventBrokenCircleRestored, {}, types::kEventCircleBroken},
};

types::AlarmPoint PointOf(const types::Event& event, std::string_view kind) {
  types::AlarmPoint p{.CircleID = event.CircleID, .Kind = std::string(kind)};
  if (types::IsDeviceKind(kind)) p.DeviceID = event.DeviceID;
  if (types::IsPortKind(kind)) p.PortID = event.PortID;
  return p;
}

}  // namespace

std::optional<PointChange> FromEvent(const types::Event& event) {
  if (event.CircleID.empty()) return std::nullopt;
  const std::string& type = event.Type.String();
  if (types::IsAlarmKind(type)) return PointChange{PointOf(event, type), Activate{event.Time}};
  for (const auto& e : kEndings) {
    if (e.type == type && (e.message.empty() || e.message == event.Message))
      return PointChange{PointOf(event, e.kind), Clear{event.Time}};
  }
  return std::nullopt;
}

}  // namespace velmor::processors::alarms
