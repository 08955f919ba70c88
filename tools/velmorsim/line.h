#pragma once
// The outgoing side of one converter port: bytes wait for their reply
// latency, then leave in order, optionally paced at a baud rate (11 bit times
// per character: start, 8 data, parity, stop).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/time.h"

namespace velmor::sim {

class Line {
 public:
  using Sink = std::function<void(std::string_view)>;
  Line(Sink sink, int baud);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Queues bytes to leave `delay` from now; equal times keep their order.
  void Post(util::Duration delay, std::string bytes);
  // Stops sending; later posts are dropped. The destructor does it too.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  Sink sink_;
  util::Duration byte_time_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::string> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmor::sim
