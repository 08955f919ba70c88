#pragma once
// The usual process figures (CPU time, memory, open files, start time) read
// from /proc at scrape time, under the standard "process_" names.
#include "metrics/registry.h"

namespace velmor::metrics {

void RegisterProcessMetrics(Registry& registry);

}  // namespace velmor::metrics
