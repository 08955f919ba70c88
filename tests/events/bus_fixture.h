#pragma once
// A logger whose lines the test can read, events on a small scheme, and
// waiting for things that happen on the bus's workers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "types/circle.h"
#include "types/consumer.h"
#include "types/device.h"
#include "types/event.h"
#include "types/port.h"

namespace velmor::events::testing {

using namespace std::chrono_literals;

struct Line {
  logging::Level level;
  std::string message;
  verrors::Fields fields;
};

// Keeps every entry of the logger it is added to.
class LineRecorder : public logging::Hook {
 public:
  verrors::Error Fire(const logging::Entry& entry) override {
    std::lock_guard lock(mu_);
    lines_.push_back({entry.GetLevel(), entry.Message(), entry.Fields()});
    return {};
  }
  std::vector<Line> Lines(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  std::size_t CountStartingWith(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A quiet logger at debug level that records its lines.
struct TestLogger {
  TestLogger() {
    log.SetOutput([](std::string_view) {});
    log.SetLevel(logging::Level::kDebug);
    log.AddHook(recorder);
  }
  logging::Logger log;
  std::shared_ptr<LineRecorder> recorder = std::make_shared<LineRecorder>();
};

// Polls `done` until it holds or `limit` passes (a limit that only catches a hang).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A circle "c" with a described device at address 9 and its port 1.
struct SmallScheme {
  SmallScheme() {
    types::BaseCircle base;
    base.ID = "c";
    base.Type = "tcp-server";
    circle = types::Circle::New(base);
    device = types::Device::New(circle, nullptr, 9);
    device->SetType("Velmor-S2");
    types::DeviceInfo info;
    info.ID = "c.9";
    info.DeviceType = "device";
    info.Description = "Door";
    info.Tag = "hall";
    device->SetInfo(info);
    circle->AddDevice(device);
    port = device->EnsurePort(1);
  }
  // An event of that port with the message "<message>".
  std::shared_ptr<types::Event> Event(types::EventType type, std::string message) const {
    return types::NewEvent(std::move(type), circle, device, port, std::move(message));
  }
  std::shared_ptr<types::Circle> circle;
  std::shared_ptr<types::Device> device;
  std::shared_ptr<types::Port> port;
};

// Reads a consumer's queue on a worker of its own and keeps what it got.
class Reader {
 public:
  explicit Reader(std::shared_ptr<types::Consumer> consumer) : consumer_(std::move(consumer)) {
    worker_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto r = consumer_->Queue().Receive(20ms);
        if (r.status != util::ChannelStatus::kOk) continue;
        std::lock_guard lock(mu_);
        got_.push_back(*r.item);
      }
    });
  }
  std::vector<types::EventsPtr> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t Count() const { return Got().size(); }
  // The messages of what arrived.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& item : Got()) out.push_back(item->EventMessage());
    return out;
  }

 private:
  std::shared_ptr<types::Consumer> consumer_;
  mutable std::mutex mu_;
  std::vector<types::EventsPtr> got_;
  std::jthread worker_;
};

inline std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace velmor::events::testing
