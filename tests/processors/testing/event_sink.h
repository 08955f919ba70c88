#pragma once
// Collects the events the bus offers to its consumers, for tests to wait on.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "types/consumer.h"
#include "types/event.h"

namespace velmor::processors::testing {

using EventPtr = std::shared_ptr<const types::Event>;
using EventMatch = std::function<bool(const types::Event&)>;

// Matches type and message; a device address and a port number when given.
inline EventMatch Is(std::string type, std::string message, int device = -1, int port = -1) {
  return [=](const types::Event& e) {
    return e.Type.String() == type && e.Message == message &&
           (device < 0 || e.DeviceID == device) && (port < 0 || (e.Port && e.PortID == port));
  };
}

class EventSink {
 public:
  EventSink() : consumer_(std::make_shared<types::Consumer>("test_sink")) {
    events::AddEventConsumer(consumer_);
    reader_ = std::thread([this] {
      while (auto item = consumer_->Queue().Receive()) {
        auto event = std::dynamic_pointer_cast<const types::Event>(*item);
        if (!event) continue;
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
        cv_.notify_all();
      }
    });
  }
  ~EventSink() {
    events::DelEventConsumer(consumer_);
    consumer_->Queue().Close();
    reader_.join();
  }

  // The events so far that match.
  std::vector<EventPtr> Matching(const EventMatch& match) {
    std::lock_guard lock(mu_);
    return Filter(match);
  }
  // Waits until at least `count` matching events arrived (or `limit` passed).
  std::vector<EventPtr> WaitFor(const EventMatch& match, std::size_t count = 1,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return Filter(match).size() >= count; });
    return Filter(match);
  }

 private:
  std::vector<EventPtr> Filter(const EventMatch& match) const {
    std::vector<EventPtr> out;
    std::ranges::copy_if(events_, std::back_inserter(out),
                         [&](const EventPtr& e) { return match(*e); });
    return out;
  }

  std::shared_ptr<types::Consumer> consumer_;
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<EventPtr> events_;
  std::thread reader_;
};

}  // namespace velmor::processors::testing
