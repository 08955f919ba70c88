#pragma once
// Which alarm point an event raises or clears.
#include <optional>

#include "processors/alarms/state.h"
#include "types/alarm.h"
#include "types/event.h"

namespace velmor::processors::alarms {

struct PointChange {
  types::AlarmPoint point;
  Input input;  // Activate or Clear, at the event's time
};

// The change an event makes, read from its type, message and numbers (the
// event as the bus completed it); nothing for events that raise no alarm.
std::optional<PointChange> FromEvent(const types::Event& event);

}  // namespace velmor::processors::alarms
