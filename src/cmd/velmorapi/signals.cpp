#include "cmd/velmorapi/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "logging/registry.h"

namespace velmor::cmd {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWorker(std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    ::pthread_setname_np(::pthread_self(), "signals");
    logging::Main().Info("Try to initialize signals...");
    const sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0 || sig == SIGHUP) continue;
      logging::Main().Warnf("We got %s, shutdown application...", SignalName(sig));
      stop();
      return;
    }
  }).detach();
}

}  // namespace velmor::cmd
