#pragma once
// The built-in consumer "logger": every event becomes a line of the log.
#include "logging/logger.h"
#include "types/events.h"

namespace velmor::events::detail {

inline constexpr char kLoggerConsumer[] = "logger";

// Logs the event's message with its fields: warning level for the kinds that
// need a look (alarm, fault, cable break, device missing, cable short
// circuit), error level "Circle error" for "error", info for the rest.
void LogEvent(logging::Logger& log, const types::Events& event);

}  // namespace velmor::events::detail
