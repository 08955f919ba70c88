#pragma once
// The one writer of events into the database. Events wait in a bounded
// backlog and are stored in the order they came, several in one statement
// when many wait; while the database fails, the writer retries the oldest
// waiting events after a pause that grows, and a full backlog drops its
// oldest event. Adding never waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "events/events.h"
#include "logging/logger.h"
#include "types/event.h"
#include "types/model/data_model.h"
#include "util/time.h"

namespace velmor::events::detail {

struct StoreOptions {
  std::size_t backlog = kDefaultBacklog;                 // events waiting at most (1 or more)
  std::size_t batch = 100;                               // events written together at most
  util::Duration first_pause = std::chrono::seconds(1);  // after the first failure
  util::Duration last_pause = std::chrono::seconds(8);   // pauses double up to this
  // Drops are reported at the latest this long after the first unreported one.
  util::Duration drop_report = std::chrono::minutes(1);
};

struct StoreCounters {
  std::uint64_t stored = 0;    // events written
  std::uint64_t failures = 0;  // failed writes (each retried)
  std::uint64_t lost = 0;      // events dropped from the full backlog
  std::size_t backlog = 0;     // events waiting now, those being written included
};

using EventPtr = std::shared_ptr<const types::Event>;
// Writes events in order: the data model's PutEvents.
using PutEventsFunc = std::function<types::model::Partial<std::size_t>(std::span<const EventPtr>,
                                                                       types::model::EventWrite)>;

class EventStore {
 public:
  EventStore(PutEventsFunc put, logging::Logger& log, StoreOptions options);
  // Stops the writer after its current write; waiting events are not stored.
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Queues the event; refused (false) once closed.
  bool Add(EventPtr event);
  StoreCounters Counters() const;
  // Stops storing, for the end of a stop: the writer ends after its current
  // write and later events are refused. Returns the events left unstored,
  // those of the current write included, and counts them as lost; a later
  // call returns 0.
  std::size_t Close();

 private:
  using Clock = std::chrono::steady_clock;
  void Run(const std::stop_token& stop);
  // Takes the oldest waiting events; nothing when stopped.
  std::vector<EventPtr> Next(const std::stop_token& stop);
  // Ends a write in one locked step: counts the `written` events stored and
  // puts the rest back in front, dropping the oldest of them when the
  // backlog filled meanwhile.
  void PutBack(std::span<const EventPtr> events, std::size_t written);
  void CountDropLocked();
  // Logs the drops not yet reported, once the backlog is empty or the report is due.
  void ReportDrops();
  void LogFailure(const EventPtr& event, const verrors::Error& err);
  bool Pause(const std::stop_token& stop, util::Duration pause);

  const PutEventsFunc put_;
  logging::Logger& log_;
  const StoreOptions options_;

  mutable std::mutex mu_;  // guards the members up to the counters
  std::condition_variable_any changed_;
  std::deque<EventPtr> backlog_;
  std::size_t writing_ = 0;  // events out of the backlog being written
  bool closed_ = false;
  std::uint64_t unreported_drops_ = 0;
  Clock::time_point first_unreported_drop_{};

  bool maybe_stored_ = false;  // the writer's own: the last write failed

  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::jthread worker_;  // last: it stops and joins before the members above go
};

}  // namespace velmor::events::detail
