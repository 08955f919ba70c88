/*
 * Tests the panic guards. Recover runs a function, catches what it throws, logs it at error level,
 * calls the panic handler and lets the process go on. GoStoppable starts a named worker whose
 * guard either recovers or stops the circles and exits with code 1.
 */
#include "recovery/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "logging/registry.h"
#include "shutdown/shutdown.h"

using namespace velmor;

TEST(Recover, LogsThePanicAndTheProcessGoesOn) {
  std::atomic<int> handled = 0;
  recovery::SetPanicHandler([&] { ++handled; });
  std::string out;
  logging::Main().SetFormatter({});
  logging::Main().SetOutput([&](std::string_view s) { out += s; });
  recovery::Recover([] { throw std::runtime_error("bad frame"); });
  // Puts back the global output and handler so later tests do not write into this test's captured
  // string.
  logging::Main().SetOutput(logging::WriteStderr);
  recovery::SetPanicHandler(nullptr);
  EXPECT_EQ(handled, 1);
  EXPECT_NE(out.find("level=error msg=\"Panic: &std::runtime_error{what:\\\"bad frame\\\"}\\n"),
            std::string::npos)
      << out;
}

TEST(Restart, StopsTheCirclesThenExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process; the pattern needs the panic text, then the stop
  // hook's output, then the shutdown line, in that order.
  EXPECT_EXIT(
      {
        logging::Main().SetFormatter({});
        shutdown::SetStopHook([] { logging::WriteStderr("circles stopped\n"); });
        auto worker = recovery::GoStoppable(recovery::Guard::kRestart, "doomed",
                                            [](std::stop_token) { throw std::logic_error("x"); });
        worker.join();
      },
      testing::ExitedWithCode(1),
      "We have a panic: x(.|\n)*circles stopped(.|\n)*Shutting down by panic");
}

TEST(GoStoppable, StopTokenEndsTheWorker) {
  std::atomic<bool> stopped = false;
  {
    // Leaving the block destroys the worker, and stopped can only be true afterwards if that
    // destruction requests stop and joins.
    auto worker =
        recovery::GoStoppable(recovery::Guard::kRecover, "sleeper", [&](std::stop_token st) {
          while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stopped = true;
        });
  }
  EXPECT_TRUE(stopped);
}
