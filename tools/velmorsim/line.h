#pragma once
// The outgoing side of one converter port: bytes wait for their reply
// latency, then leave in order, optionally paced at a baud rate (11 bit times
// per character: start, 8 data, parity, stop). The waiting is a timer of the
// simulator's loop, and the line is used on that loop's thread only.
#include <functional>
#include <map>
#include <string>

#include "util/time.h"
#include "velmorsim/event_loop.h"

namespace velmor::sim {

class Line {
 public:
  using Sink = std::function<void(std::string_view)>;
  Line(EventLoop& loop, Sink sink, int baud);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Queues bytes to leave `delay` from now; equal times keep their order.
  void Post(util::Duration delay, std::string bytes);
  // Stops sending; later posts are dropped. The destructor does it too.
  void Close();

 private:
  using Clock = EventLoop::Clock;
  // Sends what is due and sets the timer for the rest.
  void Pump();

  EventLoop& loop_;
  Sink sink_;
  util::Duration byte_time_{};
  std::multimap<Clock::time_point, std::string> queue_;
  // When the line is next free: pacing keeps characters from overlapping.
  Clock::time_point free_at_{};
  EventLoop::Timer timer_;
  bool closed_ = false;
};

}  // namespace velmor::sim
