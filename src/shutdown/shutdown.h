#pragma once
// The one way the service restarts itself: stop the circles (when the scheme
// is up), then exit with status 1 so that the service manager starts it again.
#include <functional>
#include <string_view>

namespace velmor::shutdown {

// Installs the stop hook (the circle-by-circle stop); empty until the scheme is up.
// The hook may run on any worker, also on one of the circles it stops (so it
// must not join the calling thread), and on two threads at once.
void SetStopHook(std::function<void()> hook);
// Runs the stop hook when set; does nothing otherwise.
void RunStopHook();

// Runs the stop hook, then logs "Shutting down by <reason>" at fatal level,
// which ends the process with status 1.
[[noreturn]] void Shutdown(std::string_view reason);

}  // namespace velmor::shutdown
