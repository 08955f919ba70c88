#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::logging {

// Most severe first; a logger writes an entry whose level is at most its own.
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);
// Names in any letter case; "warn" and "warning" both name kWarn.
verrors::Result<Level> ParseLevel(std::string_view name);
// The syslog severity of a level (critical, error, warning, informational, debug).
int SyslogSeverity(Level level);

}  // namespace velmor::logging
