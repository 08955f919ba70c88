#pragma once
// The process's loggers: the main logger, and the named loggers whose level
// can change while the service runs ("main", "http", and every circle's
// "commands" logger).
#include <memory>
#include <string_view>

#include "logging/logger.h"
#include "verrors/verrors.h"

namespace velmor::logging {

// The main logger, used by every subsystem. It lives until the process ends.
Logger& Main();

// Registers a logger under "main" or "http" (a later one replaces the earlier),
// or appends it to the "commands" list (which is never shortened).
void Register(std::string_view name, std::shared_ptr<Logger> logger);

// Sets the level of the named logger(s): "main", "http" or "commands" in any
// letter case. Errors: "wrong type" for another name, "wrong level" for a level
// that does not parse (nothing changes then).
verrors::Error ChangeLevel(std::string_view name, std::string_view level);

}  // namespace velmor::logging
