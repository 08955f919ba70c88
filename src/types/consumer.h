#pragma once
// A subscriber of the event bus: a name and the queue it reads.
#include <cstddef>
#include <string>

#include "types/events.h"
#include "util/channel.h"

namespace velmor::types {

class Consumer {
 public:
  // Capacity 0: an item is delivered only while the reader waits.
  explicit Consumer(std::string name, std::size_t capacity = 0)
      : name_(std::move(name)), queue_(capacity) {}
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  const std::string& Name() const { return name_; }
  util::Channel<EventsPtr>& Queue() { return queue_; }

 private:
  const std::string name_;
  util::Channel<EventsPtr> queue_;
};

}  // namespace velmor::types
