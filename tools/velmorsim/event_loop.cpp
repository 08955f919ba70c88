/*
 * Implements the loop on one epoll descriptor: descriptor watches and timers draw ids from one
 * counter, and an eventfd registered at construction wakes epoll_wait whenever work is posted.
 * Each round waits until the earliest timer is due or a descriptor is ready, runs the handlers of
 * ready descriptors, then the timers due at that moment. Stop posts a task that sets stop_, so the
 * loop exits at the end of the round that runs it, and the joining thread then runs anything
 * posted afterwards.
 */
#include "velmorsim/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::sim {

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Reading the eventfd resets its counter to zero, so one wake-up covers any number of posts made
  // before it.
  auto id = Watch(wake_.get(), EPOLLIN, [this](std::uint32_t) {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
    RunPosted();
  });
  if (id) wake_id_ = *id;
}

EventLoop::~EventLoop() { Stop(); }

Result<EventLoop::WatchId> EventLoop::Watch(int fd, std::uint32_t events, FdHandler handler) {
  const WatchId id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return std::unexpected(Errno("epoll"));
  watches_.emplace(id, std::make_pair(fd, std::make_shared<FdHandler>(std::move(handler))));
  return id;
}

void EventLoop::Modify(WatchId id, std::uint32_t events) {
  const auto it = watches_.find(id);
  if (it == watches_.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.first, &ev);
}

void EventLoop::Unwatch(WatchId id) {
  const auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.first, nullptr);
  watches_.erase(it);
}

EventLoop::Timer EventLoop::After(util::Duration delay, std::function<void()> fn) {
  return At(Clock::now() + delay, std::move(fn));
}

EventLoop::Timer EventLoop::At(Clock::time_point due, std::function<void()> fn) {
  const Timer t{due, next_id_++};
  // Keying by due time then id keeps timers with the same due time in creation order and lets
  // Cancel find one by its key without a search.
  timers_.emplace(std::make_pair(t.due, t.id), std::move(fn));
  return t;
}

void EventLoop::Cancel(Timer& timer) {
  // Erasing a key that is already gone does nothing, which is why cancelling a timer that ran is
  // harmless.
  if (timer) timers_.erase({timer.due, timer.id});
  timer = {};
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mu_);
    posted_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
}

// Swapping under the lock lets the tasks run unlocked, so a task may Post again; such a task runs
// on the next wake-up, not in this batch.
void EventLoop::RunPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void EventLoop::Start() {
  if (Running()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void EventLoop::Stop() {
  if (!Running()) return;
  // The flag is set by a posted task, so stop_ is only ever written on the loop thread while it
  // runs.
  Post([this] { stop_ = true; });
  thread_.join();
  thread_ = std::thread();
  RunPosted();  // whatever came after the stop, so no caller of Call waits for ever
}

int EventLoop::NextTimeoutMs() const {
  if (timers_.empty()) return -1;
  // Example: the earliest timer due in 1.2 ms gives a 2 ms wait; -1 with no timers blocks until a
  // descriptor is ready.
  const auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a timer never runs early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::RunDueTimers() {
  // Only timers due now: one that re-arms itself at once waits for the next round.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

void EventLoop::Run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  while (!stop_) {
    const int n = ::epoll_wait(epoll_.get(), events, kBatch, NextTimeoutMs());
    // An interrupted wait just starts another round; any other error ends the loop.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const auto it = watches_.find(events[i].data.u64);
      if (it == watches_.end()) continue;  // unwatched by an earlier handler
      // Held here: the handler may unwatch itself.
      const auto handler = it->second.second;
      (*handler)(events[i].events);
    }
    RunDueTimers();
  }
}

}  // namespace velmor::sim
