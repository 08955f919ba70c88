#pragma once
// The alarm state of one point: a condition that can raise an alarm on a
// device port (alarm, fault, cable, block opening), a device (device missing)
// or a circle (circle broken). One record per point, kept by the service so
// that every operator sees the same list and a restart keeps it.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types {

// Where an alarm is raised. `Kind` is the event type that raises it; the
// device and port numbers are those of the live event (0 when it has none).
struct AlarmPoint {
  std::string CircleID{};
  std::uint8_t DeviceID = 0;
  std::uint8_t PortID = 0;
  std::string Kind{};

  friend auto operator<=>(const AlarmPoint&, const AlarmPoint&) = default;
  friend bool operator==(const AlarmPoint&, const AlarmPoint&) = default;

  // circle_id, device_id, port_id, kind.
  util::Json JSON() const;
  // The same members; an unknown kind, an empty circle or numbers that do
  // not fit the kind are refused.
  static verrors::Result<AlarmPoint> FromJSON(const util::Json& j);
};

// True for the event types that raise alarms.
bool IsAlarmKind(std::string_view kind);
// Kinds that belong to a device, and of those, to a port of it.
bool IsDeviceKind(std::string_view kind);
bool IsPortKind(std::string_view kind);

// What the state machine changes. A point that never raised an alarm is
// inactive and acknowledged; the zero time means "not set".
struct AlarmState {
  bool Active = false;
  bool Acknowledged = true;
  util::Time ActivatedAt;  // the last activation, to the microsecond
  util::Time ClearedAt;    // the clearing after it
  util::Time AcknowledgedAt;
  std::string AcknowledgedBy;
  std::string Comment;  // the acknowledgement's
  util::Time ShelvedUntil;
  std::string ShelveReason;
  std::string ShelvedBy;

  friend bool operator==(const AlarmState&, const AlarmState&) = default;

  bool Shelved(const util::Time& now) const { return !ShelvedUntil.IsZero() && now < ShelvedUntil; }
  // In the alarm list: active, or cleared but not acknowledged.
  bool Listed() const { return Active || !Acknowledged; }
  // Raises an unacknowledged alarm now: shelving holds it back.
  bool Unacknowledged(const util::Time& now) const { return !Acknowledged && !Shelved(now); }
};

struct Alarm {
  AlarmPoint Point{};
  AlarmState State{};
  // From the event of the last activation, for display.
  std::string Message{};
  std::string DeviceType{};
  std::string DeviceDescription{};
  std::string DeviceTag{};

  // The point's members, then active, acknowledged, shelved (at `now`),
  // activated_at, cleared_at, acknowledged_at, acknowledged_by, comment,
  // shelved_until, shelve_reason, shelved_by, message, device_type,
  // device_description, device_tag. Unset times are null.
  util::Json JSON(const util::Time& now) const;
};

}  // namespace velmor::types
