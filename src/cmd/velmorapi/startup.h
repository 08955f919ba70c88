#pragma once
#include <string>
#include <vector>

namespace velmor::cmd {

// The service from banner to exit: returns the exit status after a stop
// signal; fatal errors end the process with status 1 on their own.
int Run(const std::vector<std::string>& args);

}  // namespace velmor::cmd
