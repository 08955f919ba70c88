/*
 * Keeps one process-wide stop hook behind a mutex. RunStopHook calls a copy of the hook outside
 * the lock, so two threads can run it at once, and Shutdown runs it before the fatal log ends the
 * process.
 */
#include "shutdown/shutdown.h"

#include <mutex>

#include "logging/registry.h"

namespace velmor::shutdown {
namespace {

std::mutex hook_mu;  // guards stop_hook
std::function<void()> stop_hook;

}  // namespace

void SetStopHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  stop_hook = std::move(hook);
}

void RunStopHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = stop_hook;
  }
  if (!hook) return;
  // Exceptions are logged and swallowed, so Shutdown still reaches its fatal log.
  try {
    hook();
  } catch (const std::exception& e) {
    logging::Main().Errorf("Stopping the scheme failed: %s", e.what());
  } catch (...) {
    logging::Main().Error("Stopping the scheme failed");
  }
}

void Shutdown(std::string_view reason) {
  RunStopHook();
  logging::Main().Fatalf("Shutting down by %s", reason);
}

}  // namespace velmor::shutdown
