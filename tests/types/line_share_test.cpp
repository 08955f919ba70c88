// How the status rounds and the discovery probes share a circle's line.
#include "types/line_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmor::types {
namespace {

using namespace std::chrono_literals;
using Clock = LineShare::Clock;

bool Never() { return false; }

// Whether a probe of `cost` gets the line within `wait`.
bool Granted(LineShare& line, util::Duration cost, std::chrono::milliseconds wait = 150ms) {
  std::atomic<bool> cancel = false;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(wait);
    cancel = true;
  });
  return line.Acquire(cost, [&] { return cancel.load(); });
}

TEST(LineShare, ProbesGetTheGapsBetweenRounds) {
  struct Case {
    const char* name;
    bool round_running;
    util::Duration to_next_round;  // after the last round ended; 0: no round yet
    int probes_before;             // already granted in this gap
    util::Duration cost;
    bool granted;
  };
  const Case cases[] = {
      {"no rounds: the line is free", false, 0s, 3, 1s, true},
      {"during a round", true, 0s, 0, 10ms, false},
      {"fits before the next round", false, 1500ms, 1, 1s, true},
      {"the one overrun of a gap", false, 500ms, 0, 1s, true},
      {"a second overrun waits", false, 500ms, 1, 1s, false},
      {"a poller that stopped polling", false, -1500ms, 1, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineShare line;
    if (c.to_next_round != 0s) {
      line.RoundBegins();
      line.RoundEnds(Clock::now() + c.to_next_round);
    }
    for (int i = 0; i < c.probes_before; ++i) ASSERT_TRUE(line.Acquire(1ms, Never));
    if (c.round_running) line.RoundBegins();
    EXPECT_EQ(Granted(line, c.cost), c.granted);
  }
}

TEST(LineShare, AWaitingProbeGoesWhenTheRoundEnds) {
  LineShare line;
  line.RoundBegins();
  std::atomic<bool> granted = false;
  std::jthread probe([&] { granted = line.Acquire(1s, Never); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(granted);
  line.RoundEnds(Clock::now() + 2s);
  probe.join();
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace velmor::types
