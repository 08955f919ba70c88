#pragma once
// The syslog sink of the main logger: the local syslog socket, or a remote
// syslog server over UDP or TCP, facility kernel, tagged with the program path.
#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "verrors/verrors.h"

namespace velmor::logging {

// Connects to syslog and, on success, adds the sink to `logger` (the main
// logger by default). Empty network and address: the local syslog.
verrors::Error SyslogEnable(std::string_view network, std::string_view address, Logger& logger);
verrors::Error SyslogEnable(std::string_view network, std::string_view address);

// The tag that syslog lines carry: the program's invocation path.
void SetProgramName(std::string name);
const std::string& ProgramName();

}  // namespace velmor::logging
