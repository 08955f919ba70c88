#pragma once
// The queue sink: offers every main-log entry to a bounded queue for the live
// log streams. It never waits: the logger's writers stand behind it, and the
// queue's reader may need a moment, so an entry that does not fit is dropped
// and counted.
#include <atomic>
#include <cstdint>
#include <memory>

#include "logging/logger.h"
#include "util/channel.h"

namespace velmor::logging {

class ChannelHook : public Hook {
 public:
  explicit ChannelHook(std::shared_ptr<util::Channel<Entry>> log_channel)
      : log_channel_(std::move(log_channel)) {}

  verrors::Error Fire(const Entry& entry) override {
    if (log_channel_->TrySend(entry) == util::ChannelStatus::kTimeout) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
  }

  // Entries dropped because the queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<util::Channel<Entry>> log_channel_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace velmor::logging
