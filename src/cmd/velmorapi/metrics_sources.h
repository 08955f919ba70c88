#pragma once
// Connects the metrics page to the live scheme (per-circle link and poll
// figures), the event bus (events stored and lost) and the database log sink.
#include <memory>

#include "db/log_table_hook.h"

namespace velmor::cmd {

// Call once the scheme and the bus are initialised; `log_table` is the
// database log sink whose lost rows are counted.
void WireMetricsSources(std::shared_ptr<const db::LogTableHook> log_table);

}  // namespace velmor::cmd
