/*
 * Converts a logger entry into the LogEntry that the bus and live viewers carry, and reads one
 * back from JSON; FromJSON reads the members JSON writes and keeps defaults for missing ones.
 */
#include "types/log_entry.h"

#include "logging/entry.h"
#include "types/json_fields.h"

namespace velmor::types {

verrors::Fields LogEntry::Fields() const {
  // Fields names the text "msg" while JSON uses "message"; only JSON carries the rendered raw
  // line.
  return {{"time", detail::TimeJSON(Timestamp)}, {"level", Level}, {"msg", Message}};
}

util::Json LogEntry::JSON() const {
  util::Json j = util::Json::object();
  j["time"] = detail::TimeJSON(Timestamp);
  j["level"] = Level;
  j["message"] = Message;
  j["raw"] = FullMessage;
  return j;
}

verrors::Result<LogEntry> LogEntry::FromJSON(const util::Json& j) {
  LogEntry e;
  for (auto err : {detail::ExpectObject(j, "LogEntry"), detail::Read(j, "time", e.Timestamp),
                   detail::Read(j, "level", e.Level), detail::Read(j, "message", e.Message),
                   detail::Read(j, "raw", e.FullMessage)}) {
    if (err) return std::unexpected(err);
  }
  return e;
}

LogEntry NewLogEntry(const logging::Entry& entry) {
  LogEntry e;
  e.Timestamp = entry.Time();
  e.Level = std::string(logging::LevelText(entry.GetLevel()));
  e.Message = entry.Message();
  e.FullMessage = logging::FormatText(entry, entry.Format());
  return e;
}

}  // namespace velmor::types
