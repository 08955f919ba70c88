#include "logging/throttle.h"

#include <gtest/gtest.h>

namespace velmor::logging {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, OneLinePerIntervalWithTheNumberHeldBack) {
  using Clock = Throttle::Clock;
  Throttle throttle(10s);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::string_view key;
    Clock::duration at;
    std::optional<std::uint64_t> want;
  };
  const Step steps[] = {
      {"a", 0s, 0},              // the first line of a kind goes through
      {"a", 1s, std::nullopt},   // held back
      {"b", 2s, 0},              // another kind has its own interval
      {"a", 9s, std::nullopt},   // still inside the interval
      {"a", 10s, 2},             // the next interval: two were held back
      {"a", 15s, std::nullopt},  //
      {"a", 31s, 1},             // a quiet spell does not lose the count
      {"b", 31s, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(throttle.Allow(s.key, t0 + s.at), s.want)
        << s.key << " at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
  }
}

}  // namespace
}  // namespace velmor::logging
