#pragma once
// Lets one log line of a kind through per interval, so that a flood of the
// same complaint (a client sending bad tokens in a loop) costs a line now and
// then instead of one per request. The line that is let through tells how many
// of its kind were held back since the previous one.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::logging {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  // For one line of kind `key` at `now`: the number of lines of that kind held
  // back since the last one let through, when this one is to be written;
  // nothing when it is to be held back. The first line of a kind goes through.
  std::optional<std::uint64_t> Allow(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Kind {
    Clock::time_point next;  // the earliest time the next line goes through
    std::uint64_t held = 0;
  };
  const Clock::duration interval_;
  std::mutex mu_;  // guards kinds_; keys are a caller's fixed texts, so the map stays small
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace velmor::logging
