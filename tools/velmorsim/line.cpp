#include "velmorsim/line.h"

namespace velmor::sim {

Line::Line(Sink sink, int baud) : sink_(std::move(sink)) {
  if (baud > 0)
    byte_time_ = std::chrono::duration_cast<util::Duration>(std::chrono::seconds(11)) / baud;
  thread_ = std::thread([this] { Loop(); });
}

Line::~Line() { Close(); }

void Line::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Line::Post(util::Duration delay, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.emplace(Clock::now() + delay, std::move(bytes));
  }
  cv_.notify_all();
}

void Line::Loop() {
  // When the line is next free: pacing keeps characters from overlapping.
  Clock::time_point free_at{};
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto due = queue_.begin()->first;
    if (byte_time_.count() > 0)
      due = std::max(due, free_at) + byte_time_ * queue_.begin()->second.size();
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::string bytes = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    free_at = due;
    lock.unlock();
    sink_(bytes);
    lock.lock();
  }
}

}  // namespace velmor::sim
