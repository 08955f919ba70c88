/*
 * Supplies the metrics module with two readers, registered by WireMetricsSources. One walks the
 * current scheme for per-circle link, poll and device counts. The other combines event bus
 * counters with the lost rows of the database log sink.
 */
#include "cmd/velmorapi/metrics_sources.h"

#include <mutex>

#include "converter/circle.h"
#include "events/events.h"
#include "metrics/metrics.h"
#include "processors/scheme/scheme.h"
#include "types/circle.h"
#include "types/device.h"

namespace velmor::cmd {
namespace {

std::vector<metrics::CircleStats> ReadCircles() {
  std::vector<metrics::CircleStats> out;
  const auto scheme = processors::scheme::Get();
  // Without a scheme the metrics get an empty circle list.
  if (!scheme) return out;
  for (const auto& [id, circle] : scheme->GetCircles()) {
    metrics::CircleStats s{.circle_id = id};
    if (const auto link = circle->GetConnection()) {
      const auto l = link->Stats();
      s.commands_sent = l.commands;
      s.retries = l.retries;
      s.no_reply = l.no_reply;
      s.link_errors = l.errors;
    }
    s.last_poll_cycle = circle->LastPollCycle();
    for (const auto& [addr, device] : circle->GetDevices()) {
      // Each device counts once: as present when active, as missing otherwise.
      ++(device->IsActive() ? s.devices_present : s.devices_missing);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ReadProcess reads the sink under the same lock that WireMetricsSources takes to set it.
std::mutex log_table_mu;  // guards log_table
std::shared_ptr<const db::LogTableHook> log_table;

metrics::ProcessStats ReadProcess() {
  const auto b = events::Stats();
  std::uint64_t rows_lost = 0;
  {
    std::lock_guard lock(log_table_mu);
    // Until WireMetricsSources sets a sink, lost rows read as zero.
    if (log_table) rows_lost = log_table->Counts().lost;
  }
  // An event counts as not stored once it left the backlog unwritten; failed
  // writes are tried again and are not lost yet.
  return {.events_stored = b.events_stored,
          .events_not_stored = b.events_lost,
          .bus_dropped = b.handovers_dropped + b.consumer_misses,
          .log_lines_dropped = b.log_lines_dropped,
          .log_rows_lost = rows_lost};
}

}  // namespace

void WireMetricsSources(std::shared_ptr<const db::LogTableHook> table) {
  {
    std::lock_guard lock(log_table_mu);
    log_table = std::move(table);
  }
  metrics::SetCircleStatsSource(ReadCircles);
  metrics::SetProcessStatsSource(ReadProcess);
}

}  // namespace velmor::cmd
