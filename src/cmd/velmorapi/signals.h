#pragma once
#include <functional>

namespace velmor::cmd {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it
// starts later, so that only the signal worker takes them. Call first in main.
void BlockStopSignals();

// Starts the signal worker: SIGHUP is taken and ignored; on SIGTERM or SIGINT
// it logs "We got <name>, shutdown application...", runs `stop` once and ends.
void StartSignalWorker(std::function<void()> stop);

}  // namespace velmor::cmd
