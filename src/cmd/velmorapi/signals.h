#pragma once
#include <functional>

namespace velmor::cmd {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it
// starts later, and starts the one thread that takes them. Until
// StartSignalWorker has run, SIGTERM or SIGINT ends the process by that
// signal, as if no handler were installed; SIGHUP is ignored throughout.
// Call first in main.
void TakeStopSignals();

// Starts the signal worker: SIGHUP is taken and ignored; on SIGTERM or SIGINT
// it logs "We got <name>, shutdown application...", runs `stop` once and ends.
void StartSignalWorker(std::function<void()> stop);

}  // namespace velmor::cmd
