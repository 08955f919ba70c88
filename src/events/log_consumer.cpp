/*
 * Turns one event into one log line that carries the event's fields, choosing the line's level
 * from the event's type.
 */
#include "events/log_consumer.h"

#include <algorithm>
#include <string_view>

namespace velmor::events::detail {
namespace {

constexpr std::string_view kWarningKinds[] = {types::kEventAlarm, types::kEventFault,
                                              types::kEventCableBreak, types::kEventDeviceMissing,
                                              types::kEventCableShortCircuit};

}  // namespace

void LogEvent(logging::Logger& log, const types::Events& event) {
  const auto type = event.EventType();
  auto entry = log.WithFields(event.Fields());
  // Error events use a fixed message and put the event's message in the error field. Every other
  // type is matched by its string against the warning list.
  if (type == types::kEventError) {
    std::move(entry).WithField("error", event.EventMessage()).Error("Circle error");
  } else if (std::ranges::find(kWarningKinds, type.String()) != std::end(kWarningKinds)) {
    entry.Warn(event.EventMessage());
  } else {
    entry.Info(event.EventMessage());
  }
}

}  // namespace velmor::events::detail
