/*
 * Post queues bytes by due time, and Pump hands the due ones to the sink in order, rearming a
 * single loop timer for the rest.
 */
#include "velmorsim/line.h"

#include <algorithm>

namespace velmor::sim {

Line::Line(EventLoop& loop, Sink sink, int baud) : loop_(loop), sink_(std::move(sink)) {
  // At 9600 baud, one character takes 11/9600 s, about 1.15 ms.
  if (baud > 0)
    byte_time_ = std::chrono::duration_cast<util::Duration>(std::chrono::seconds(11)) / baud;
}

Line::~Line() { Close(); }

void Line::Close() {
  closed_ = true;
  queue_.clear();
  loop_.Cancel(timer_);
}

void Line::Post(util::Duration delay, std::string bytes) {
  if (closed_) return;
  queue_.emplace(Clock::now() + delay, std::move(bytes));
  Pump();
}

void Line::Pump() {
  loop_.Cancel(timer_);
  while (!queue_.empty() && !closed_) {
    auto due = queue_.begin()->first;
    // A paced entry leaves only once the line is free and its bytes have had their byte times.
    if (byte_time_.count() > 0)
      due = std::max(due, free_at_) + byte_time_ * queue_.begin()->second.size();
    if (Clock::now() < due) {
      timer_ = loop_.At(due, [this] {
        timer_ = {};
        Pump();
      });
      return;
    }
    const std::string bytes = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    free_at_ = due;
    sink_(bytes);
  }
}

}  // namespace velmor::sim
