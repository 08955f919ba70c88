#pragma once
// Bounded hand-over queue between workers.
//
// Capacity N > 0 buffers up to N items. Capacity 0 is a hand-over: Send
// completes only while a receiver waits in Receive (so Receive with a zero
// time-out never pairs with a blocked sender).
// Every blocking call takes a time-out; Close wakes everyone, later sends
// fail, and receivers drain what is buffered before they see the end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::util {

enum class ChannelStatus { kOk, kTimeout, kClosed };

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Offers the item, waiting at most `timeout` for room (or for a receiver
  // when the capacity is 0). On failure the item is not delivered.
  ChannelStatus Send(T item, Clock::duration timeout) {
    const auto deadline = Deadline(timeout);
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return Handover(std::move(item), deadline, lock);
    if (!not_full_.wait_until(lock, deadline,
                              [&] { return closed_ || items_.size() < capacity_; })) {
      return ChannelStatus::kTimeout;
    }
    if (closed_) return ChannelStatus::kClosed;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return ChannelStatus::kOk;
  }

  // Puts the item in without waiting; fails when full or closed.
  ChannelStatus TrySend(T item) { return Send(std::move(item), Clock::duration::zero()); }

  // Takes the next item, waiting at most `timeout`.
  struct Received {
    ChannelStatus status;
    std::optional<T> item;
  };
  Received Receive(Clock::duration timeout) {
    const auto deadline = Deadline(timeout);
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    receiver_arrived_.notify_all();
    const bool ready =
        not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      not_full_.notify_one();
      return {ChannelStatus::kOk, std::move(item)};
    }
    if (!ready) return {ChannelStatus::kTimeout, std::nullopt};
    return {ChannelStatus::kClosed, std::nullopt};
  }

  // Takes the next item, waiting as long as it takes or until closed.
  std::optional<T> Receive() {
    for (;;) {
      auto r = Receive(std::chrono::hours(24));
      if (r.status == ChannelStatus::kOk) return std::move(r.item);
      if (r.status == ChannelStatus::kClosed) return std::nullopt;
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    receiver_arrived_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  // Capacity 0: wait for a receiver, then give it the item. A receiver that is
  // counted as waiting always takes a queued item when it wakes (by signal,
  // time-out or close), so a pushed item is delivered.
  ChannelStatus Handover(T item, Clock::time_point deadline, std::unique_lock<std::mutex>& lock) {
    if (!receiver_arrived_.wait_until(
            lock, deadline, [&] { return closed_ || receivers_waiting_ > items_.size(); })) {
      return ChannelStatus::kTimeout;
    }
    if (closed_) return ChannelStatus::kClosed;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return ChannelStatus::kOk;
  }

  // now + timeout without overflowing for very long time-outs.
  static Clock::time_point Deadline(Clock::duration timeout) {
    const auto now = Clock::now();
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + timeout;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable receiver_arrived_;
  std::deque<T> items_;
  std::size_t receivers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace velmor::util
