#pragma once
// How the status polls of a circle and its other users (discovery probes)
// share the one line. Polls come in rounds on a fixed period; a probe gets
// the line between two rounds, when it fits before the next one, or as the
// one probe of a gap where none fits, so every round starts at most one
// probe's cost late and discovery still moves on. Without rounds (the circle
// is not polled) probes take the line at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "util/time.h"

namespace velmor::types {

class LineShare {
 public:
  using Clock = std::chrono::steady_clock;

  // The poller: a round takes the line now; the next one begins at `next`.
  void RoundBegins();
  void RoundEnds(Clock::time_point next);

  // Waits until a probe of `cost` may use the line; false when `cancelled`
  // turned true first (looked at every few milliseconds).
  bool Acquire(util::Duration cost, const std::function<bool()>& cancelled);

 private:
  // Under mu_: may a probe of `cost` start now?
  bool MayStart(Clock::time_point now, util::Duration cost) const;

  // A round that did not begin this long after its time means the poller is
  // not polling (circle inactive, reconnecting): probes then go at once.
  static constexpr std::chrono::seconds kStaleRound{1};

  mutable std::mutex mu_;  // guards the three below
  std::condition_variable changed_;
  bool in_round_ = false;
  Clock::time_point next_round_{};  // none yet: no poller
  bool gap_used_ = false;           // a probe started in the current gap
};

}  // namespace velmor::types
