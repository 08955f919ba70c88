#pragma once
// The service's metrics, all named "mt_template_<name>": the HTTP API's
// request and response counts and durations, faults caught by the worker
// guards, per-circle link statistics, event-path statistics and a few
// process figures. Safe to call from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"
#include "util/time.h"

namespace velmor::metrics {

inline constexpr std::string_view kNamespace = "mt_template";

// Registers every metric; call once at start-up. The operations below do
// nothing before it.
void Init();

void AddHTTPRequest(std::string_view path);
// Observes the duration in milliseconds and counts the response.
void AddHTTPResponse(std::string_view path, int status_code, util::Duration duration);
void AddPanic();
// Counts a request the session check refused, by reason.
void AddSessionRejected(std::string_view reason);

// The process-wide registry (for metrics of later subsystems).
Registry& Default();
// The metrics page: every registered metric in the text format.
std::string Expose();

// Link statistics of one circle, read at scrape time.
struct CircleStats {
  std::string circle_id;
  std::uint64_t commands_sent = 0;
  std::uint64_t retries = 0;
  std::uint64_t no_reply = 0;
  std::uint64_t link_errors = 0;  // link errors other than "no reply"
  util::Duration last_poll_cycle{};
  std::uint64_t devices_present = 0;
  std::uint64_t devices_missing = 0;
};
// Event-path statistics of the process, read at scrape time.
struct ProcessStats {
  std::uint64_t events_stored = 0;
  std::uint64_t events_not_stored = 0;
  std::uint64_t bus_dropped = 0;        // hand-overs to the bus or a consumer that timed out
  std::uint64_t log_lines_dropped = 0;  // main-log lines not passed to the live log streams
  std::uint64_t log_rows_lost = 0;      // main-log lines not stored in the log table
};

// The sources the metrics page reads; until set, those metrics have no samples.
void SetCircleStatsSource(std::function<std::vector<CircleStats>()> source);
void SetProcessStatsSource(std::function<ProcessStats()> source);

}  // namespace velmor::metrics
