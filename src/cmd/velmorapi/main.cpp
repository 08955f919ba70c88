#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/velmorapi/signals.h"
#include "cmd/velmorapi/startup.h"

int main(int argc, char** argv) {
  // A peer that closes its socket must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  velmor::cmd::TakeStopSignals();
  const int status = velmor::cmd::Run(std::vector<std::string>(argv, argv + argc));
  // Workers may still run: end without destroying what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
