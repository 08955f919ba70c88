// The runtime on a large scheme: C circles of D devices (S1 and KB in turn),
// each circle a ring of one velmorsim that hosts them all (two TCP server
// ports each, 2 ms device latency),
// polled every period for S seconds in this process against a fresh
// database. T-family devices are left out: their configured pause after each
// status request (api.workaround_t_status_request) would be measured instead.
//
// The site variant (--timeout 1000 --silent 2 --discovery) runs the ports at
// a real site's time-out, silences the last two devices of every ring once
// they are found, and starts a discovery pass over 1..254 on every ring.
//
// Prints:
// - polls per answering device and period, and the longest poll cycle of any
//   circle (its own LastPollCycle) against the period;
// - this process's CPU in cores and its resident memory at the end;
// - the latency from an alarm bit set in velmorsim to its event row in
//   PostgreSQL (median, p99, max over the alarms raised and cleared).
//
// Usage: runtime_bench [--circles N] [--devices N] [--seconds N] [--period MS]
//        [--timeout MS] [--silent N] [--discovery]
//        (the cluster from $VELMOR_TEST_DSN; a database is made and dropped)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/pool.h"
#include "events/events.h"
#include "logging/registry.h"
#include "processors/circles/circles.h"
#include "processors/scheme/scheme.h"
#include "types/model/data_model.h"
#include "util/format.h"
#include "velmorsim/sim_process.h"

using namespace velmor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A figure of /proc/self/status ("VmRSS:" in KiB, "Threads:"); 0 if absent.
long StatusValue(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  long value = 0;
  while (in >> word) {
    if (word == key) {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// User and system CPU of another process, from /proc/PID/stat.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Ring {
  std::string name;
  std::shared_ptr<types::Circle> circle;
};

// Every ring in one velmorsim, so that a thousand rings are one process beside
// the service: a rings file with port 0 everywhere (the ready line names them).
std::string WriteRingsFile(int circles, int devices) {
  util::Json file = {{"control", "127.0.0.1:0"}, {"rings", util::Json::array()}};
  for (int c = 0; c < circles; ++c) {
    util::Json ring = {{"name", util::Sprintf("c%02d", c)},
                       {"latency", "2ms"},
                       {"ports", util::Json::array()},
                       {"devices", util::Json::array()}};
    for (int p = 0; p < 2; ++p)
      ring["ports"].push_back({{"kind", "tcp-server"}, {"addr", "127.0.0.1:0"}});
    for (int a = 1; a <= devices; ++a)
      ring["devices"].push_back({{"addr", a}, {"model", a % 2 ? "S1" : "KB"}});
    file["rings"].push_back(std::move(ring));
  }
  const std::string path = util::Sprintf("/tmp/velmor_bench_rings_%d.json", ::getpid());
  std::ofstream(path) << file.dump();
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int circles = 64, devices = 32, seconds = 60, period_ms = 2000, timeout_ms = 100, silent = 0;
  bool discovery = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--discovery") {
      discovery = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const int v = std::atoi(argv[++i]);
    if (flag == "--circles")
      circles = v;
    else if (flag == "--devices")
      devices = v;
    else if (flag == "--seconds")
      seconds = v;
    else if (flag == "--period")
      period_ms = v;
    else if (flag == "--timeout")
      timeout_ms = v;
    else if (flag == "--silent")
      silent = std::clamp(v, 0, devices - 1);
  }
  const auto port_timeout = std::chrono::milliseconds(timeout_ms);
  const int answering = devices - silent;  // addresses 1..answering keep answering
  const char* cluster = std::getenv("VELMOR_TEST_DSN");
  if (!cluster || !*cluster) {
    std::fprintf(stderr, "set VELMOR_TEST_DSN (scripts/pg.sh dsn)\n");
    return 2;
  }
  logging::Main().SetLevel(logging::Level::kWarn);
  const auto period = std::chrono::milliseconds(period_ms);

  // A fresh database.
  auto admin = db::Pool::Open(cluster, {.max_connections = 1, .timeout = 30s, .setup = {}});
  if (!admin) return std::fprintf(stderr, "%s\n", admin.error().String().c_str()), 1;
  const std::string name = util::Sprintf("velmor_bench_%d", ::getpid());
  if (auto err = (*admin)->Exec(db::After(30s), "CREATE DATABASE " + name)) {
    return std::fprintf(stderr, "%s\n", err.String().c_str()), 1;
  }
  const std::string dsn = std::string(cluster) + " dbname=" + name;
  if (auto err = db::Init("postgres", dsn, 20s))
    return std::fprintf(stderr, "%s\n", err.String().c_str()), 1;
  types::model::Init("bench");
  auto* model = types::model::Get();
  if (auto err = model->InitDatabase())
    return std::fprintf(stderr, "%s\n", err.String().c_str()), 1;
  events::Init(types::model::Shared());
  if (auto err = processors::scheme::Init())
    return std::fprintf(stderr, "%s\n", err.String().c_str()), 1;

  // The rings, stored and started as the service starts a created circle.
  std::printf("starting %d velmorsim rings of %d devices...\n", circles, devices);
  std::fflush(stdout);
  std::vector<Ring> rings(static_cast<std::size_t>(circles));
  std::vector<std::thread> starters;
  std::atomic<int> failed{0};
  const std::string rings_file = WriteRingsFile(circles, devices);
  // Started here: it dies with the thread that started it.
  sim::testing::SimProcess sim({"--rings", rings_file});
  std::remove(rings_file.c_str());
  if (!sim.ready()) return std::fprintf(stderr, "velmorsim did not start\n"), 1;
  const double sim_cpu_start = ProcessCPUSeconds(sim.pid());
  const auto sim_started = Clock::now();
  for (int c = 0; c < circles; ++c) {
    starters.emplace_back([&, c] {
      auto& ring = rings[static_cast<std::size_t>(c)];
      ring.name = util::Sprintf("c%02d", c);
      types::BaseCircle base;
      base.ID = util::Sprintf("c%02d", c);
      base.Type = "tcp-server";
      base.MaxDevicesCount = 64;
      base.Ports[0] = converter::CirclePort{sim.PortAddr(static_cast<std::size_t>(c), 0),
                                            port_timeout, converter::PortType::kTX, std::nullopt};
      base.Ports[1] = converter::CirclePort{sim.PortAddr(static_cast<std::size_t>(c), 1),
                                            port_timeout, converter::PortType::kRX, std::nullopt};
      ring.circle = types::Circle::New(base);
      ring.circle->Enable();
      ring.circle->SetStatusUpdatePeriod(period);
      if (model->PutCircle(*ring.circle)) return void(++failed);
      for (int a = 1; a <= devices; ++a) {
        (void)model->PutDeviceData({base.ID + "." + std::to_string(a), "device", "", "", true});
      }
      processors::scheme::Get()->AddCircle(ring.circle);
      if (processors::circles::Init(ring.circle)) return void(++failed);
      (void)processors::circles::Update(ring.circle, 1, static_cast<std::uint8_t>(devices));
    });
  }
  for (auto& t : starters) t.join();
  int found = 0;
  for (const auto& r : rings)
    found += r.circle ? static_cast<int>(r.circle->GetDevices().size()) : 0;
  std::printf("started: %d devices found, %d rings failed\n", found, failed.load());
  for (auto& r : rings) {
    for (int a = answering + 1; a <= devices; ++a)
      sim.Control({{"cmd", "silence"}, {"ring", r.name}, {"addr", a}, {"on", true}});
    if (discovery && r.circle) processors::circles::AsyncUpdate(r.circle, 1, 254);
  }
  // Measured once the silenced devices count as missing: a device that falls
  // silent costs its round its retries once, which is not the steady state.
  for (const auto until = Clock::now() + 60s; silent > 0 && Clock::now() < until;) {
    bool all_missing = true;
    for (const auto& r : rings) {
      for (int a = answering + 1; r.circle && a <= devices; ++a) {
        const auto d = r.circle->GetDevice(static_cast<std::uint8_t>(a));
        if (d && d->IsActive()) all_missing = false;
      }
    }
    if (all_missing) break;
    std::this_thread::sleep_for(200ms);
  }

  // Sample each device's last poll time to count polls and cycle lengths.
  std::atomic<bool> stop{false};
  std::map<std::string, std::int64_t> last_poll;  // device ID -> status_updated_at (ns)
  long polls = 0;
  double longest_cycle_ms = 0;
  const auto measure_from = Clock::now() + period;
  std::thread sampler([&] {
    while (!stop) {
      for (const auto& r : rings) {
        if (!r.circle) continue;
        for (const auto& [addr, d] : r.circle->GetDevices()) {
          if (addr > answering) continue;
          const auto t = d->StatusUpdatedAt().UnixNano();
          auto& seen = last_poll[d->ID()];
          if (t != seen && seen != 0) ++polls;
          seen = t;
        }
        // A round ended before the run began may still be the last one shown.
        if (Clock::now() > measure_from)
          longest_cycle_ms = std::max(longest_cycle_ms, Ms(r.circle->LastPollCycle()));
      }
      std::this_thread::sleep_for(period / 10);
    }
  });

  // Alarms raised and cleared through velmorsim; latency to the stored row.
  std::vector<double> latencies;
  auto reader = db::Pool::Open(dsn, {.max_connections = 1, .timeout = 20s, .setup = {}});
  std::mt19937 rng(7);
  const double cpu_start = CPUSeconds();
  const auto run_start = Clock::now();
  const auto run_end = run_start + std::chrono::seconds(seconds);
  int value = 1;
  while (reader && Clock::now() + 2 * period < run_end) {
    auto& r = rings[rng() % rings.size()];
    if (!r.circle) continue;
    const int addr = 1 + static_cast<int>(rng() % static_cast<unsigned>(answering));
    const std::string type = value ? "alarm" : "normal state";
    const auto count_sql = util::Sprintf(
        "SELECT count(*) FROM events WHERE circle_id = '%s' AND device_id = %d AND type = '%s'",
        r.circle->ID(), addr, type);
    const auto count = [&] {
      auto rows = (*reader)->Query(db::After(5s), count_sql);
      return rows && rows->Size() > 0 ? (*rows)[0].Get<std::int64_t>(0).value_or(-1) : -1;
    };
    const auto before = count();
    // S1 devices (odd addresses) have one port; KB blocks four slots, the
    // alarm goes on the first.
    sim.Control(
        {{"cmd", "status"},
         {"ring", r.name},
         {"addr", addr},
         {"values", addr % 2 ? util::Json::array({value}) : util::Json::array({value, 0, 0, 8})}});
    const auto set_at = Clock::now();
    while (count() == before && Clock::now() - set_at < 3 * period)
      std::this_thread::sleep_for(10ms);
    if (count() != before) latencies.push_back(Ms(Clock::now() - set_at));
    value = 1 - value;
  }
  std::this_thread::sleep_until(run_end);
  const double cpu = CPUSeconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - run_start).count();
  stop = true;
  sampler.join();

  const double periods = wall / std::chrono::duration<double>(period).count();
  std::printf(
      "\n%d circles x %d devices (%d silent), period %d ms, port time-out %d ms%s, %.0f s\n",
      circles, devices, silent, period_ms, timeout_ms, discovery ? ", discovery pass running" : "",
      wall);
  std::printf("polls per answering device and period: %.3f (goal >= 0.95)\n",
              static_cast<double>(polls) / std::max(1, circles * answering) / periods);
  std::printf("longest poll cycle: %.0f ms of a %d ms period (%s)\n", longest_cycle_ms, period_ms,
              longest_cycle_ms < period_ms ? "no overrun" : "OVERRUN");
  std::printf("service CPU: %.3f cores (goal <= 0.25)\n", cpu / wall);
  std::printf("service RSS: %.1f MiB (goal <= 64), threads %ld\n",
              static_cast<double>(StatusValue("VmRSS:")) / 1024.0, StatusValue("Threads:"));
  std::printf("velmorsim (all rings, one process) CPU: %.3f cores from its start\n",
              (ProcessCPUSeconds(sim.pid()) - sim_cpu_start) /
                  std::chrono::duration<double>(Clock::now() - sim_started).count());
  std::printf(
      "alarm bit to event row: %zu alarms, median %.0f ms, p99 %.0f ms, max %.0f ms (goal p99 <= "
      "%d ms)\n",
      latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
      latencies.empty() ? 0.0 : *std::ranges::max_element(latencies),
      period_ms + std::max(100, timeout_ms + 200));
  std::fflush(stdout);

  for (auto& r : rings) {
    if (r.circle) r.circle->Close();
  }
  sim.Stop();
  db::Close();
  (void)(*admin)->Exec(db::After(30s),
                       util::Sprintf("DROP DATABASE IF EXISTS %s WITH (FORCE)", name));
  std::_Exit(0);
}
