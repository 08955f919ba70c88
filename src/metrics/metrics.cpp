/*
 * Wires the service's metrics into the process-wide registry. Init registers the HTTP families,
 * the callback families fed by the circle and process sources, and the /proc figures. Only after
 * that does it publish the HTTP family pointers through the atomic http. The Add operations load
 * that pointer and do nothing while it is null. Callback families read their source at each scrape
 * through a copy taken under sources_mu, so a source can be set before or after Init.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/process.h"

namespace velmor::metrics {
namespace {

std::string Name(std::string_view name) {
  return std::string(kNamespace) + "_" + std::string(name);
}

struct HTTPMetrics {
  Family* requests = nullptr;
  Family* responses = nullptr;
  Family* durations = nullptr;
  Family* panics = nullptr;
  Family* session_rejected = nullptr;
};

// Init stores this pointer only after every family exists, so any thread that loads it non-null
// finds all five families ready.
std::atomic<const HTTPMetrics*> http{nullptr};

std::mutex sources_mu;  // guards the two sources
std::function<std::vector<CircleStats>()> circle_source;
std::function<ProcessStats()> process_source;

// The source is copied under the lock and called outside it, so a slow source, or one that itself
// calls SetCircleStatsSource, never runs while sources_mu is held. With no source the result is
// empty and the families show no samples.
std::vector<CircleStats> ReadCircles() {
  std::function<std::vector<CircleStats>()> source;
  {
    std::lock_guard lock(sources_mu);
    source = circle_source;
  }
  return source ? source() : std::vector<CircleStats>{};
}

std::optional<ProcessStats> ReadProcess() {
  std::function<ProcessStats()> source;
  {
    std::lock_guard lock(sources_mu);
    source = process_source;
  }
  if (!source) return std::nullopt;
  return source();
}

// The per-circle families, one table so that a new figure is one row.
struct CircleFamily {
  std::string_view name;
  std::string_view help;
  Kind kind;
  double (*value)(const CircleStats&);
};
// Each row becomes a callback family named mt_template_<name> with one circle_id label. Every
// scrape calls the circle source once per row, so seven times in all.
constexpr CircleFamily kCircleFamilies[] = {
    {"circle_commands_sent_total", "Commands sent on the circle's link", Kind::kCounter,
     [](const CircleStats& s) { return double(s.commands_sent); }},
    {"circle_command_retries_total", "Commands repeated after a failed attempt", Kind::kCounter,
     [](const CircleStats& s) { return double(s.retries); }},
    {"circle_no_reply_total", "Commands that got no reply in time", Kind::kCounter,
     [](const CircleStats& s) { return double(s.no_reply); }},
    {"circle_link_errors_total", "Link errors other than no reply", Kind::kCounter,
     [](const CircleStats& s) { return double(s.link_errors); }},
    {"circle_poll_cycle_seconds", "Duration of the last status poll cycle", Kind::kGauge,
     [](const CircleStats& s) { return std::chrono::duration<double>(s.last_poll_cycle).count(); }},
    {"circle_devices_present", "Devices of the circle that answer", Kind::kGauge,
     [](const CircleStats& s) { return double(s.devices_present); }},
    {"circle_devices_missing", "Known devices of the circle that do not answer", Kind::kGauge,
     [](const CircleStats& s) { return double(s.devices_missing); }},
};

struct ProcessFamily {
  std::string_view name;
  std::string_view help;
  std::uint64_t (*value)(const ProcessStats&);
};
constexpr ProcessFamily kProcessFamilies[] = {
    {"events_stored_total", "Events written to the database",
     [](const ProcessStats& s) { return s.events_stored; }},
    {"events_not_stored_total", "Events that could not be written to the database",
     [](const ProcessStats& s) { return s.events_not_stored; }},
    {"bus_handovers_dropped_total", "Events and log lines dropped after a hand-over time-out",
     [](const ProcessStats& s) { return s.bus_dropped; }},
    {"log_lines_dropped_total", "Main-log lines dropped because the live log queue was full",
     [](const ProcessStats& s) { return s.log_lines_dropped; }},
    {"log_rows_lost_total", "Main-log lines not stored in the log table",
     [](const ProcessStats& s) { return s.log_rows_lost; }},
};

}  // namespace

Registry& Default() {
  static auto* registry = new Registry();  // lives until the process ends
  return *registry;
}

void Init() {
  // A call made after an earlier Init has finished returns here, so the families are not
  // registered twice.
  if (http.load()) return;
  Registry& r = Default();
  auto* m = new HTTPMetrics{
      .requests = &r.Add(Name("http_api_request_counter"), "Счетчик запросов к HTTP API",
                         Kind::kCounter, {"path"}),
      .responses = &r.Add(Name("http_api_response_counter"), "Счетчик ответов HTTP API",
                          Kind::kCounter, {"path", "status_code"}),
      .durations = &r.AddHistogram(Name("http_api_response_duration"), "Время ответа HTTP API",
                                   {"path", "status_code"}, {0.01, 0.1, 1, 10}),
      .panics = &r.Add(Name("panic_counter"), "счетчик паник", Kind::kCounter, {}),
      .session_rejected =
          &r.Add(Name("session_rejected_total"), "Requests refused by the session check",
                 Kind::kCounter, {"reason"}),
  };
  m->panics->Add({}, 0);  // shown from the start, as a counter without labels is
  for (const auto& f : kCircleFamilies) {
    r.AddCallback(Name(f.name), std::string(f.help), f.kind, {"circle_id"}, [value = f.value] {
      std::vector<Sample> out;
      for (const auto& s : ReadCircles()) out.push_back({{s.circle_id}, value(s)});
      return out;
    });
  }
  for (const auto& f : kProcessFamilies) {
    r.AddCallback(Name(f.name), std::string(f.help), Kind::kCounter, {}, [value = f.value] {
      const auto s = ReadProcess();
      // An unset process source gives no sample at all rather than a zero.
      return s ? std::vector<Sample>{{{}, double(value(*s))}} : std::vector<Sample>{};
    });
  }
  // These standard process families carry no mt_template_ prefix.
  RegisterProcessMetrics(r);
  http.store(m);
}

void AddHTTPRequest(std::string_view path) {
  if (const auto* m = http.load()) m->requests->Add({std::string(path)});
}

void AddHTTPResponse(std::string_view path, int status_code, util::Duration duration) {
  const auto* m = http.load();
  if (!m) return;
  // The label values follow the order the families declare, path then status_code, so status 404
  // becomes "404". Both families use this one vector.
  const LabelValues labels{std::string(path), std::to_string(status_code)};
  m->durations->Observe(labels, std::chrono::duration<double, std::milli>(duration).count());
  m->responses->Add(labels);
}

void AddPanic() {
  if (const auto* m = http.load()) m->panics->Add({});
}

void AddSessionRejected(std::string_view reason) {
  if (const auto* m = http.load()) m->session_rejected->Add({std::string(reason)});
}

std::string Expose() { return Default().Expose(); }

// A new source takes effect at the next scrape; a scrape already running keeps the copy it took.
void SetCircleStatsSource(std::function<std::vector<CircleStats>()> source) {
  std::lock_guard lock(sources_mu);
  circle_source = std::move(source);
}

void SetProcessStatsSource(std::function<ProcessStats()> source) {
  std::lock_guard lock(sources_mu);
  process_source = std::move(source);
}

}  // namespace velmor::metrics
