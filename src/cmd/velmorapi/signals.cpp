#include "cmd/velmorapi/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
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

// Set once the signal worker runs; until then a stop signal ends the process.
std::mutex stop_mu;
std::function<void()>* stop_action = nullptr;  // guarded by stop_mu, never freed

// Ends the process by `sig` with its default action, as without a handler.
[[noreturn]] void DieBy(int sig) {
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of both signals ends the process
}

}  // namespace

void TakeStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    ::pthread_setname_np(::pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0 || sig == SIGHUP) continue;
      std::function<void()>* stop = nullptr;
      {
        const std::lock_guard lock(stop_mu);
        stop = stop_action;
      }
      if (!stop) DieBy(sig);
      logging::Main().Warnf("We got %s, shutdown application...", SignalName(sig));
      (*stop)();
      return;
    }
  }).detach();
}

void StartSignalWorker(std::function<void()> stop) {
  {
    const std::lock_guard lock(stop_mu);
    stop_action = new std::function<void()>(std::move(stop));
  }
  logging::Main().Info("Try to initialize signals...");
}

}  // namespace velmor::cmd
