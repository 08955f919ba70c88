/*
 * Checks alarm kinds against one table of rules and converts alarm points and alarms to JSON, and
 * points back from it. The table decides, for each kind, whether a device number is required,
 * optional or forbidden, and whether a port number is allowed.
 */
#include "types/alarm.h"

#include <algorithm>

#include "types/event_type.h"
#include "types/json_fields.h"

namespace velmor::types {
namespace {

// kRequired needs a non-zero device number, kOptional takes any, and kNone needs 0.
enum class Device { kRequired, kOptional, kNone };

// The kinds of points and the numbers each takes.
struct KindRule {
  std::string_view kind;
  Device device;
  bool port;  // a port number of its own (else always 0)
};

constexpr KindRule kKinds[] = {
    {kEventAlarm, Device::kRequired, true},
    {kEventFault, Device::kRequired, true},
    {kEventCableShortCircuit, Device::kRequired, true},
    {kEventCableBreak, Device::kRequired, true},
    {kEventBlockOpening, Device::kRequired, false},
    // Without a device: the whole circle could not be read.
    {kEventDeviceMissing, Device::kOptional, false},
    {kEventCircleBroken, Device::kNone, false},
};

// A linear search of the table; an unknown kind gives nullptr.
const KindRule* Rule(std::string_view kind) {
  const auto* it = std::ranges::find(kKinds, kind, &KindRule::kind);
  return it == std::end(kKinds) ? nullptr : it;
}

// Builds a VelmorError of type kWrongType with the message.
verrors::Error WrongPoint(std::string_view message) {
  return verrors::VelmorError::New().Type(verrors::kWrongType).Message(std::string(message));
}

util::Json OptionalTime(const util::Time& t) {
  // A zero time is written as null.
  return t.IsZero() ? util::Json(nullptr) : detail::TimeJSON(t);
}

}  // namespace

bool IsAlarmKind(std::string_view kind) { return Rule(kind) != nullptr; }

bool IsDeviceKind(std::string_view kind) {
  const auto* r = Rule(kind);
  // True for required and optional devices alike, so a device-missing point counts as a device
  // kind.
  return r && r->device != Device::kNone;
}

bool IsPortKind(std::string_view kind) {
  const auto* r = Rule(kind);
  return r && r->port;
}

util::Json AlarmPoint::JSON() const {
  util::Json j = util::Json::object();
  j["circle_id"] = CircleID;
  j["device_id"] = DeviceID;
  j["port_id"] = PortID;
  j["kind"] = Kind;
  return j;
}

verrors::Result<AlarmPoint> AlarmPoint::FromJSON(const util::Json& j) {
  AlarmPoint p;
  // All five results are computed first, then the first error in list order is returned.
  for (auto err : {detail::ExpectObject(j, "AlarmPoint"), detail::Read(j, "circle_id", p.CircleID),
                   detail::Read(j, "device_id", p.DeviceID), detail::Read(j, "port_id", p.PortID),
                   detail::Read(j, "kind", p.Kind)}) {
    if (err) return std::unexpected(err);
  }
  // The checks run in a fixed order: kind, circle, device, port. Example: a circle-broken point
  // with device 3 fails with "takes no device_id".
  const auto* rule = Rule(p.Kind);
  if (!rule) return std::unexpected(WrongPoint("unknown alarm kind '" + p.Kind + "'"));
  if (p.CircleID.empty()) return std::unexpected(WrongPoint("alarm point without circle_id"));
  if (rule->device == Device::kRequired && p.DeviceID == 0)
    return std::unexpected(WrongPoint("alarm kind '" + p.Kind + "' needs a device_id"));
  if (rule->device == Device::kNone && p.DeviceID != 0)
    return std::unexpected(WrongPoint("alarm kind '" + p.Kind + "' takes no device_id"));
  if (!rule->port && p.PortID != 0)
    return std::unexpected(WrongPoint("alarm kind '" + p.Kind + "' takes no port_id"));
  return p;
}

util::Json Alarm::JSON(const util::Time& now) const {
  util::Json j = Point.JSON();
  j["active"] = State.Active;
  j["acknowledged"] = State.Acknowledged;
  // Shelved is worked out at `now`, so the same state can serialize differently over time.
  j["shelved"] = State.Shelved(now);
  j["activated_at"] = OptionalTime(State.ActivatedAt);
  j["cleared_at"] = OptionalTime(State.ClearedAt);
  j["acknowledged_at"] = OptionalTime(State.AcknowledgedAt);
  j["acknowledged_by"] = State.AcknowledgedBy;
  j["comment"] = State.Comment;
  j["shelved_until"] = OptionalTime(State.ShelvedUntil);
  j["shelve_reason"] = State.ShelveReason;
  j["shelved_by"] = State.ShelvedBy;
  j["message"] = Message;
  j["device_type"] = DeviceType;
  j["device_description"] = DeviceDescription;
  j["device_tag"] = DeviceTag;
  return j;
}

}  // namespace velmor::types
