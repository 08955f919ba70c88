#pragma once
// One line of the system log, as live log viewers receive it.
#include <string>

#include "types/events.h"
#include "util/time.h"

namespace velmor::logging {
class Entry;
}

namespace velmor::types {

class LogEntry final : public Events {
 public:
  util::Time Timestamp;
  std::string Level;  // "panic" … "trace", "unknown" for a level without name
  std::string Message;
  std::string FullMessage;  // the whole line as the logger renders it, fields included

  std::string EventMessage() const override { return FullMessage; }
  types::EventType EventType() const override { return kEventLogEntry; }
  // `time`, `level`, `msg`.
  verrors::Fields Fields() const override;
  // time, level, message, raw.
  util::Json JSON() const override;
  static verrors::Result<LogEntry> FromJSON(const util::Json& j);
};

// The log entry of one written line of a logger.
LogEntry NewLogEntry(const logging::Entry& entry);

}  // namespace velmor::types
