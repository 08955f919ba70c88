#pragma once
// The stop hook and the bounds of a stop. The service manager kills the
// process when a stop outlasts TimeoutStopSec of the unit
// (packaging/velmorapi.service), so the longest stop stays well under it.
#include <chrono>

namespace velmor::cmd {

// Events still on their way once the scheme has stopped get this long to be stored.
inline constexpr std::chrono::seconds kEventDrain{10};
// Then the alarm state gets this long to be stored.
inline constexpr std::chrono::seconds kAlarmFlush{5};

// The longest stop after a signal: running requests (the HTTP server's stop
// time-out), the circles' wait, the drain of the events and the alarm state.
std::chrono::seconds StopBound();

// The stop hook, for a signal and for Shutdown: stops the scheme, then drains
// the events and stores the alarm state.
void StopSchemeAndEvents();

}  // namespace velmor::cmd
