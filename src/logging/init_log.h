#pragma once
#include <string>

#include "logging/logger.h"
#include "verrors/verrors.h"

namespace velmor::logging {

struct LogSettings {
  std::string level;       // the main logger's level name
  std::string http_level;  // the HTTP logger's level name
  std::string syslog;      // "", "local" or "host:port/udp|tcp"
};

// Sets the main and HTTP loggers' levels and the optional syslog sink. A level
// that does not parse is returned; a bad syslog setting ends the process.
verrors::Error InitLog(Logger& http, const LogSettings& settings);

}  // namespace velmor::logging
