#pragma once
// The queue sink: offers every main-log entry to a bounded queue for the live
// log streams, waiting at most `timeout`; an entry that does not fit is dropped.
#include <memory>

#include "logging/logger.h"
#include "util/channel.h"

namespace velmor::logging {

class ChannelHook : public Hook {
 public:
  ChannelHook(std::shared_ptr<util::Channel<Entry>> log_channel, util::Duration timeout)
      : log_channel_(std::move(log_channel)), timeout_(timeout) {}

  verrors::Error Fire(const Entry& entry) override {
    log_channel_->Send(entry, timeout_);
    return {};
  }

 private:
  std::shared_ptr<util::Channel<Entry>> log_channel_;
  util::Duration timeout_;
};

}  // namespace velmor::logging
