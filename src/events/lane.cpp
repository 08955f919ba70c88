/*
 * Each item is queued with a deadline one slot after its offer, and the waiting worker is woken.
 * The worker sends the oldest item to the target for whatever remains of that slot, and the result
 * of the send picks the delivered or the missed report.
 */
#include "events/lane.h"

namespace velmor::events::detail {

Lane::Lane(std::string name, Target target, std::size_t capacity, util::Duration slot,
           Reports reports, recovery::Guard guard)
    : target_(std::move(target)), capacity_(capacity), slot_(slot), reports_(std::move(reports)) {
  worker_ = recovery::GoStoppable(guard, std::move(name),
                                  [this](const std::stop_token& stop) { Run(stop); });
}

Lane::~Lane() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void Lane::Offer(types::EventsPtr item) {
  {
    std::lock_guard lock(mu_);
    // Past capacity, the item is reported missed at once, after the lock has been released.
    if (pending_.size() < capacity_) {
      pending_.push_back({std::move(item), Clock::now() + slot_});
      ready_.notify_one();
      return;
    }
  }
  if (reports_.missed) reports_.missed(item);
}

std::size_t Lane::Waiting() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Lane::Run(const std::stop_token& stop) {
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    // An item whose slot has passed still goes to a reader that waits right now.
    const auto left = std::max(next.deadline - Clock::now(), Clock::duration::zero());
    // Only kOk counts as taken. Every other channel status goes to the missed report.
    const bool taken = target_->Send(next.item, left) == util::ChannelStatus::kOk;
    const Report& report = taken ? reports_.delivered : reports_.missed;
    if (report) report(next.item);
  }
}

}  // namespace velmor::events::detail
