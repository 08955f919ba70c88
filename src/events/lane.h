#pragma once
// One reader's road off the bus: items are queued without waiting and handed
// to the reader's queue by a worker of the lane's own, each within its slot
// (the time from its offer to its deadline). An item the reader does not take
// by then is missed, so a reader that stops reading costs only itself.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recovery/recovery.h"
#include "types/events.h"
#include "util/channel.h"
#include "util/time.h"

namespace velmor::events::detail {

class Lane {
 public:
  using Target = std::shared_ptr<util::Channel<types::EventsPtr>>;
  using Report = std::function<void(const types::EventsPtr&)>;
  struct Reports {
    Report delivered;  // on the lane's worker; may be empty
    Report missed;  // on the worker, or on the offering thread when the lane is full; may be empty
  };

  // `capacity` bounds the items waiting for their hand-over.
  Lane(std::string name, Target target, std::size_t capacity, util::Duration slot, Reports reports,
       recovery::Guard guard = recovery::Guard::kRecover);
  // Ends the worker after its current hand-over (at most one slot); items
  // still waiting are dropped without a report.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues the item for its hand-over; never waits.
  void Offer(types::EventsPtr item);
  // Items waiting for their hand-over.
  std::size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    types::EventsPtr item;
    Clock::time_point deadline;
  };
  void Run(const std::stop_token& stop);

  const Target target_;
  const std::size_t capacity_;
  const util::Duration slot_;
  const Reports reports_;
  mutable std::mutex mu_;  // guards pending_
  std::condition_variable_any ready_;
  std::deque<Pending> pending_;
  std::jthread worker_;  // last: it stops and joins before the members above go
};

}  // namespace velmor::events::detail
