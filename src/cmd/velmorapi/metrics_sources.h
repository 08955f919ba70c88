#pragma once
// Connects the metrics page to the live scheme (per-circle link and poll
// figures) and to the event bus (events stored and lost).

namespace velmor::cmd {

// Call once the scheme and the bus are initialised.
void WireMetricsSources();

}  // namespace velmor::cmd
