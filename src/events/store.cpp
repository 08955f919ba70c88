/*
 * Add and Close work on the backlog under the mutex. One worker, started in the constructor,
 * loops: it takes a batch with Next, writes it through put_, and returns the unwritten rest with
 * PutBack. A failed write doubles the pause before the next try, and a success resets it. Counters
 * reads the atomics under the same mutex.
 */
#include "events/store.h"

#include <algorithm>

#include "recovery/recovery.h"

namespace velmor::events::detail {
namespace {

// A backlog keeps at least the event being added.
StoreOptions WithRoom(StoreOptions options) {
  // With a backlog of 0, Add would pop from an empty deque. A value of 1 makes that pop always
  // find an element.
  options.backlog = std::max<std::size_t>(options.backlog, 1);
  return options;
}

}  // namespace

EventStore::EventStore(PutEventsFunc put, logging::Logger& log, StoreOptions options)
    : put_(std::move(put)), log_(log), options_(WithRoom(options)) {
  worker_ = recovery::GoStoppable(recovery::Guard::kRestart, "bus-store",
                                  [this](const std::stop_token& stop) { Run(stop); });
}

EventStore::~EventStore() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

bool EventStore::Add(EventPtr event) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A full backlog drops its oldest event first: with a backlog of 3 holding a, b, c, adding d
  // leaves b, c, d and counts one loss.
  if (backlog_.size() >= options_.backlog) {
    backlog_.pop_front();
    CountDropLocked();
  }
  backlog_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

std::size_t EventStore::Close() {
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    closed_ = true;
    // writing_ adds the batch the writer holds now. With 5 events waiting and 100 being written,
    // Close returns 105.
    left = backlog_.size() + writing_;
    lost_.fetch_add(left, std::memory_order_relaxed);
  }
  // Not joined: the caller may be a worker the current write holds up.
  worker_.request_stop();
  return left;
}

StoreCounters EventStore::Counters() const {
  StoreCounters c;
  // Under the lock, so that an event is never counted both stored and waiting.
  std::lock_guard lock(mu_);
  c.stored = stored_.load(std::memory_order_relaxed);
  c.failures = failures_.load(std::memory_order_relaxed);
  c.lost = lost_.load(std::memory_order_relaxed);
  c.backlog = backlog_.size() + writing_;
  return c;
}

void EventStore::Run(const std::stop_token& stop) {
  util::Duration pause = options_.first_pause;
  for (;;) {
    const auto events = Next(stop);
    if (events.empty()) return;
    // The mode is kMaybeStored only when the previous write returned an error, and it is reset
    // from result.err after each write.
    const auto result = put_(events, maybe_stored_ ? types::model::EventWrite::kMaybeStored
                                                   : types::model::EventWrite::kNew);
    maybe_stored_ = static_cast<bool>(result.err);
    // Capping the count at the batch size keeps subspan in range. For example, 3 of 5 written
    // leaves the last 2 as the rest.
    const std::size_t written = std::min(result.value, events.size());
    const std::span<const EventPtr> rest = std::span(events).subspan(written);
    PutBack(rest, written);
    if (log_.IsLevelEnabled(logging::Level::kDebug)) {
      for (std::size_t i = 0; i < written; ++i) {
        log_.WithFields(events[i]->Fields()).Debug("Put event to database successful");
      }
    }
    if (!result.err) {
      pause = options_.first_pause;
      ReportDrops();
      continue;
    }
    failures_.fetch_add(1, std::memory_order_relaxed);
    // The failure is logged with the first unwritten event, or with the batch's last event when
    // the count said all were written.
    LogFailure(rest.empty() ? events.back() : rest.front(), result.err);
    ReportDrops();
    // The database is away or refuses: wait before the next try, never spin.
    if (!Pause(stop, pause)) return;
    pause = std::min(pause * 2, options_.last_pause);
  }
}

std::vector<EventPtr> EventStore::Next(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (!changed_.wait(lock, stop, [&] { return !backlog_.empty(); })) return {};
  // Takes at most batch events, and at least one even when batch is 0.
  const auto n = std::min(backlog_.size(), std::max<std::size_t>(options_.batch, 1));
  std::vector<EventPtr> events(std::make_move_iterator(backlog_.begin()),
                               std::make_move_iterator(backlog_.begin() + n));
  backlog_.erase(backlog_.begin(), backlog_.begin() + n);
  writing_ = n;
  return events;
}

void EventStore::PutBack(std::span<const EventPtr> events, std::size_t written) {
  std::lock_guard lock(mu_);
  writing_ = 0;
  stored_.fetch_add(written, std::memory_order_relaxed);
  // The events not written are the oldest: when the backlog filled meanwhile,
  // they go first.
  const std::size_t room = options_.backlog - std::min(backlog_.size(), options_.backlog);
  const std::size_t dropped = events.size() - std::min(events.size(), room);
  for (std::size_t i = 0; i < dropped; ++i) CountDropLocked();
  backlog_.insert(backlog_.begin(), events.begin() + dropped, events.end());
}

void EventStore::CountDropLocked() {
  lost_.fetch_add(1, std::memory_order_relaxed);
  // Only the first drop of a run records its time, and ReportDrops measures drop_report from it.
  if (unreported_drops_++ == 0) first_unreported_drop_ = Clock::now();
}

void EventStore::ReportDrops() {
  std::uint64_t drops = 0;
  {
    std::lock_guard lock(mu_);
    if (unreported_drops_ == 0) return;
    if (!backlog_.empty() && Clock::now() - first_unreported_drop_ < options_.drop_report) return;
    drops = std::exchange(unreported_drops_, 0);
  }
  log_.WithField("dropped", drops)
      .Errorf("Event backlog full: %d oldest events were not stored", drops);
}

void EventStore::LogFailure(const EventPtr& event, const verrors::Error& err) {
  auto entry = log_.WithFields(event->Fields());
  if (const auto* v = err.AsVelmorError()) {
    entry = v->Entry(std::move(entry));
  } else {
    entry = std::move(entry).WithError(err);
  }
  entry.Error("Unable to put event to database");
}

bool EventStore::Pause(const std::stop_token& stop, util::Duration pause) {
  std::unique_lock lock(mu_);
  // The predicate is always false, so a notify from Add does not end the pause. It lasts the full
  // time unless a stop is requested.
  changed_.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace velmor::events::detail
