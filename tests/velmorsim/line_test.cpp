/*
 * Checks that Line delivers posted text through its sink in posting order after the given delay,
 * and that a nonzero baud rate paces the bytes so that ten characters take at least ten character
 * times.
 */
#include "velmorsim/line.h"

#include <gtest/gtest.h>

#include <future>

namespace velmor::sim {
namespace {

using namespace std::chrono_literals;

// Collects what the line sends, and when.
struct Sink {
  std::mutex mu;
  std::string text;
  std::promise<std::chrono::steady_clock::time_point> done;
  std::size_t want = 0;
  void operator()(std::string_view bytes) {
    std::lock_guard lock(mu);
    text += bytes;
    // With want at 10, the promise is set once, at the moment the last expected byte arrives.
    if (text.size() == want) done.set_value(std::chrono::steady_clock::now());
  }
};

TEST(Line, LatencyKeepsOrderAndPacingTakesByteTimes) {
  struct Case {
    int baud;
    util::Duration first_delay;
    util::Duration at_least;
  };
  // 1100 bit/s is 10 ms per character: ten characters take at least 100 ms.
  for (const Case c : {Case{0, 50ms, 50ms}, Case{1100, 0ms, 100ms}}) {
    Sink sink;
    sink.want = 10;
    auto done = sink.done.get_future();
    const auto start = std::chrono::steady_clock::now();
    {
      EventLoop loop;
      Line line(
          loop, [&](std::string_view b) { sink(b); }, c.baud);
      loop.Start();
      loop.Call([&] {
        line.Post(c.first_delay, "abcde");
        line.Post(c.first_delay, "fghij");  // same time: stays second
      });
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      loop.Stop();
    }
    EXPECT_EQ(sink.text, "abcdefghij");
    EXPECT_GE(done.get() - start, c.at_least);
  }
}

}  // namespace
}  // namespace velmor::sim
