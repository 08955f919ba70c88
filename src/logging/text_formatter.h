#pragma once
// The text line of a log entry:
//   time="2025-04-10T08:25:11+03:00" level=info msg="circle started" circle_id=3
// time, level and msg first, then the fields by key; a value is quoted when it
// holds anything but letters, digits and - . _ / @ ^ +.
#include <string>

#include "util/time.h"

namespace velmor::logging {

class Entry;

struct TextFormatter {
  // Coloured short form, for terminals.
  bool colors = false;
  // With colours: the full time stamp instead of seconds since start.
  bool full_timestamp = false;
};

std::string FormatText(const Entry& entry, const TextFormatter& formatter);
// The plain line, as sinks store it.
inline std::string FormatLine(const Entry& entry) { return FormatText(entry, TextFormatter{}); }

}  // namespace velmor::logging
