#pragma once
// The one thread that runs every ring of a simulator: an epoll loop over all
// port, control and web sockets, with timers for reply latency, pacing and
// reconnecting. Everything registered with the loop runs on its thread, so
// transports, lines and rings need no locks of their own; other threads
// reach the loop through Post and Call only.
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/time.h"
#include "velmorsim/socket_util.h"

namespace velmor::sim {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Gets the epoll events (EPOLLIN, EPOLLOUT, EPOLLHUP, ...) of its descriptor.
  using FdHandler = std::function<void(std::uint32_t events)>;

  // A registered descriptor; 0 is none.
  using WatchId = std::uint64_t;
  // A pending timer; default-constructed is none.
  struct Timer {
    Clock::time_point due{};
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registration and timers belong to the loop thread (or to the time
  // before Start).
  // Watches `fd` (level-triggered) until Unwatch; the caller keeps owning it.
  Result<WatchId> Watch(int fd, std::uint32_t events, FdHandler handler);
  void Modify(WatchId id, std::uint32_t events);
  // Safe from inside any handler, its own included: events already fetched
  // for this watch are not delivered.
  void Unwatch(WatchId id);

  // Runs `fn` once `delay` has passed (on the loop thread).
  Timer After(util::Duration delay, std::function<void()> fn);
  Timer At(Clock::time_point due, std::function<void()> fn);
  // Cancelling a timer that ran or was cancelled already is harmless.
  void Cancel(Timer& timer);

  // Runs `fn` on the loop thread soon; callable from any thread.
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop thread and returns its result; directly when
  // already there or when the loop is not running.
  template <typename Fn>
  auto Call(Fn fn) -> std::invoke_result_t<Fn> {
    using R = std::invoke_result_t<Fn>;
    if (!Running() || OnLoopThread()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }

  // Starts the loop thread; Stop ends it (and is safe to call twice).
  void Start();
  void Stop();
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  bool Running() const { return thread_.joinable(); }
  void Run();
  int NextTimeoutMs() const;
  void RunDueTimers();
  void RunPosted();

  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: posted work or a stop
  WatchId wake_id_ = 0;
  std::uint64_t next_id_ = 1;
  std::unordered_map<WatchId, std::pair<int, std::shared_ptr<FdHandler>>> watches_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;
  bool stop_ = false;  // loop thread only
  std::thread thread_;
};

}  // namespace velmor::sim
