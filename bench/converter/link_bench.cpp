// Throughput of link sessions against the simulator on loopback TCP with zero
// device latency.
//
// 1. One session sending identification commands back to back: commands per
//    second, and that as a fraction of the ceiling the 10 ms pause after each
//    command sets (100 per second).
// 2. Many sessions at once (200 by default), each against its own simulator,
//    each sending back to back: total commands per second as a fraction of
//    sessions x the single-session figure, and the CPU seconds this process
//    (the service side) spent per 1000 commands.
//
// Usage: link_bench [--seconds N] [--sessions N]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "converter/transports.h"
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

struct Rig {
  std::unique_ptr<sim::testing::SimProcess> sim;
  std::shared_ptr<converter::Circle> circle;
};

bool Start(Rig& rig) {
  rig.sim = std::make_unique<sim::testing::SimProcess>(
      std::vector<std::string>{"--tcp-server", "127.0.0.1:0", "--device", "5:generic"});
  if (!rig.sim->ready()) return false;
  rig.circle = converter::NewTCPServerCircle({rig.sim->PortAddr(0), 1s, converter::PortType::kTRX, {}}, {});
  // Consume the error queue as the scheme runtime would.
  return !rig.circle->Connect();
}

struct Counts {
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::atomic<long> reply_ns{0};  // sum of reply times (sent to reply delivered)
  std::atomic<long> gap_ns{0};    // sum of pauses (a reply to the next write)
  std::atomic<long> gaps{0};
};

void SendLoop(converter::Circle& circle, const std::atomic<bool>& stop, Counts& counts) {
  util::Time last_reply;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto cmd = converter::NewCommand(100, 5);
    const auto r = circle.Send(cmd);
    if (!r.Error() && !r.Check()) {
      counts.ok.fetch_add(1, std::memory_order_relaxed);
      counts.reply_ns.fetch_add((cmd.GetReplyTime().Point() - cmd.GetSentTime().Point()).count(),
                                std::memory_order_relaxed);
      if (!last_reply.IsZero()) {
        counts.gap_ns.fetch_add((cmd.GetSentTime().Point() - last_reply.Point()).count(), std::memory_order_relaxed);
        counts.gaps.fetch_add(1, std::memory_order_relaxed);
      }
      last_reply = cmd.GetReplyTime();
    } else {
      counts.failed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void DrainErrors(converter::Circle& circle, std::atomic<long>& reported) {
  auto errors = circle.Errors();
  while (auto e = errors->Receive()) reported.fetch_add(1);
}

struct Run {
  double seconds = 0;
  long ok = 0;
  long failed = 0;
  long reported = 0;
  double cpu = 0;
  double reply_ms = 0;  // mean time from write to reply
  double gap_ms = 0;    // mean time from a reply to the next write
};

// Runs `rigs` for `seconds` after a one-second warm-up.
Run Measure(std::vector<Rig>& rigs, int seconds) {
  std::atomic<bool> stop{false};
  Counts counts;
  std::atomic<long> reported{0};
  std::vector<std::jthread> workers;
  for (auto& rig : rigs) {
    workers.emplace_back([&, c = rig.circle] { SendLoop(*c, stop, counts); });
    workers.emplace_back([&, c = rig.circle] { DrainErrors(*c, reported); });
  }
  std::this_thread::sleep_for(1s);
  const long ok0 = counts.ok, failed0 = counts.failed, rep0 = reported, ns0 = counts.reply_ns, gap0 = counts.gap_ns, gaps0 = counts.gaps;
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Run run;
  run.ok = counts.ok - ok0;
  run.failed = counts.failed - failed0;
  run.reported = reported - rep0;
  run.cpu = CPUSeconds() - cpu0;
  run.reply_ms = run.ok ? (counts.reply_ns - ns0) / 1e6 / run.ok : 0;
  const long gaps = counts.gaps - gaps0;
  run.gap_ms = gaps ? (counts.gap_ns - gap0) / 1e6 / gaps : 0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& rig : rigs) rig.circle->Close();  // ends the error drains too
  workers.clear();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, sessions = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sessions")) sessions = std::atoi(argv[i + 1]);
  }
  constexpr double kCeiling = 100.0;  // one command per 10 ms pause

  std::vector<Rig> one(1);
  if (!Start(one[0])) {
    std::fprintf(stderr, "could not start the simulator or connect\n");
    return 1;
  }
  const Run single = Measure(one, seconds);
  const double single_rate = single.ok / single.seconds;
  std::printf("single session: %ld commands in %.1f s = %.1f/s; fraction of the 100/s ceiling %.3f (goal >= 0.95); "
              "failed %ld, errors reported %ld; mean reply time %.3f ms, mean pause to the next write %.3f ms; CPU %.3f s per 1000 commands\n",
              single.ok, single.seconds, single_rate, single_rate / kCeiling, single.failed, single.reported,
              single.reply_ms, single.gap_ms,
              single.ok ? single.cpu * 1000 / single.ok : 0.0);
  one.clear();

  std::vector<Rig> many(sessions);
  for (int i = 0; i < sessions; ++i) {
    if (!Start(many[i])) {
      std::fprintf(stderr, "could not start simulator %d\n", i);
      return 1;
    }
  }
  const Run all = Measure(many, seconds);
  const double total_rate = all.ok / all.seconds;
  std::printf("%d sessions: %ld commands in %.1f s = %.1f/s; fraction of %d x single %.3f (goal >= 0.9); "
              "failed %ld, errors reported %ld; mean reply time %.3f ms, mean pause %.3f ms; service CPU %.3f s per 1000 commands\n",
              sessions, all.ok, all.seconds, total_rate, sessions, total_rate / (sessions * single_rate), all.failed,
              all.reported, all.reply_ms, all.gap_ms, all.ok ? all.cpu * 1000 / all.ok : 0.0);
  many.clear();
  return 0;
}
