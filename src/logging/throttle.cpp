/*
 * Decides per key, under one mutex, whether a line passes, and if so how many lines of its kind
 * were held back before it.
 */
#include "logging/throttle.h"

namespace velmor::logging {

std::optional<std::uint64_t> Throttle::Allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(key), Kind{}).first;
  Kind& kind = it->second;
  // With a 10 s interval, lines at 0, 3 and 6 s give 0, nothing and nothing, then a line at 10 s
  // gives 2 and moves next to 20 s.
  if (now < kind.next) {
    ++kind.held;
    return std::nullopt;
  }
  kind.next = now + interval_;
  const std::uint64_t held = kind.held;
  kind.held = 0;
  return held;
}

}  // namespace velmor::logging
