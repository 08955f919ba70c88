#include <string>
#include <vector>

#include "cmd/velmorapi/signals.h"
#include "cmd/velmorapi/startup.h"

int main(int argc, char** argv) {
  velmor::cmd::BlockStopSignals();
  return velmor::cmd::Run(std::vector<std::string>(argv, argv + argc));
}
