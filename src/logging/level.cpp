/*
 * Converts between log levels, their names and syslog severities.
 */
#include "logging/level.h"

#include <algorithm>
#include <cctype>

namespace velmor::logging {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

verrors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // "warn" is accepted besides LevelText's "warning".
  if (lower == "warn") return Level::kWarn;
  // Because the input is lower-cased first, "INFO" and "Info" both give kInfo.
  for (Level l : kAllLevels) {
    if (LevelText(l) == lower) return l;
  }
  return std::unexpected(verrors::Error::Errorf("not a valid log level: %q", name));
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      // Panic and fatal share one severity, so syslog cannot tell them apart.
      return 2;  // critical
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
    case Level::kTrace:
      return 7;
  }
  return 7;
}

}  // namespace velmor::logging
