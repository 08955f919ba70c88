/*
 * Keeps the line-sharing state under one mutex: the poller marks rounds and the next round's time,
 * while Acquire rechecks MayStart on each round end or every 50 ms.
 */
#include "types/line_share.h"

namespace velmor::types {

void LineShare::RoundBegins() {
  std::lock_guard lock(mu_);
  in_round_ = true;
}

void LineShare::RoundEnds(Clock::time_point next) {
  {
    std::lock_guard lock(mu_);
    in_round_ = false;
    next_round_ = next;
    gap_used_ = false;
  }
  changed_.notify_all();
}

bool LineShare::MayStart(Clock::time_point now, util::Duration cost) const {
  if (in_round_) return false;
  // No round seen yet, or the next one over a second late, means no poller, so probes start at
  // once.
  if (next_round_ == Clock::time_point{} || now > next_round_ + kStaleRound) return true;
  return now + cost <= next_round_ || !gap_used_;
}

bool LineShare::Acquire(util::Duration cost, const std::function<bool()>& cancelled) {
  constexpr auto kLook = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  for (;;) {
    if (cancelled()) return false;
    const auto now = Clock::now();
    if (MayStart(now, cost)) {
      gap_used_ = true;
      return true;
    }
    changed_.wait_for(lock, kLook);
  }
}

}  // namespace velmor::types
