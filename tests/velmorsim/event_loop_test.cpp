/*
 * Checks EventLoop from outside its thread. Timers must fire by due time, whatever order they were
 * set in, and a cancelled timer never fires. A watch removed by another handler in the same round
 * must not be called.
 */
#include "velmorsim/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

namespace velmor::sim {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersRunInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::string order;
  std::promise<void> done;
  loop.Start();
  // Timers are set through Call so After and Cancel run on the loop's own thread; the last timer,
  // at 30 ms, fulfils the promise.
  loop.Call([&] {
    loop.After(30ms, [&] {
      order += 'c';
      done.set_value();
    });
    loop.After(10ms, [&] { order += 'a'; });
    auto cancelled = loop.After(5ms, [&] { order += 'x'; });
    loop.After(20ms, [&] { order += 'b'; });
    loop.Cancel(cancelled);
    loop.Cancel(cancelled);  // twice is harmless
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  loop.Stop();
  EXPECT_EQ(order, "abc");
}

// Two descriptors ready in the same round: whichever handler runs first
// unwatches (and closes) the other, whose handler must then not run.
TEST(EventLoop, UnwatchedInTheSameRoundIsNotCalled) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // Both pipes hold a byte before Start, so both read ends are ready in the loop's first round.
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  EventLoop loop;
  int calls = 0;
  EventLoop::WatchId wa = 0, wb = 0;
  wa = *loop.Watch(a[0], EPOLLIN, [&](std::uint32_t) {
    ++calls;
    loop.Unwatch(wb);
    loop.Unwatch(wa);
  });
  wb = *loop.Watch(b[0], EPOLLIN, [&](std::uint32_t) {
    ++calls;
    loop.Unwatch(wa);
    loop.Unwatch(wb);
  });
  loop.Start();
  std::this_thread::sleep_for(100ms);
  // calls is read through Call on the loop thread, so the read does not race with the handlers.
  EXPECT_EQ(loop.Call([&] { return calls; }), 1);
  loop.Stop();
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmor::sim
