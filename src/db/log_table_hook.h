#pragma once
// The database sink of the main logger: one row per entry in the log table
// (timestamp, level text, message, whole text line).
//
// Firing only queues the row: the main logger's writers stand behind every
// sink, so the rows are written by a worker of the sink's own, many to one
// statement, from a bounded queue. When the queue is full (the server slow or
// away) the row is dropped and counted, never waited for. Failures are
// reported on standard error as "Failed to fire hook: %v", one line per batch.
//
// The sink writes through a connection of its own, so that logging never
// waits for a connection the rest of the service holds, and commits without
// waiting for the disk flush (synchronous_commit off): a server crash may lose
// the last fraction of a second of log rows, never corrupt them. When a write
// runs out of time the sink stops trying for a while, so a hung server costs
// one time-out per pause; rows meanwhile are dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "db/pool.h"
#include "logging/logger.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::db {

class LogTableHook : public logging::Hook {
 public:
  // How long the sink rests after a write that ran out of time: 5 s after
  // the first, doubling with each further time-out in a row up to 60 s.
  static constexpr std::chrono::seconds kPauseAfterTimeout{5};
  static constexpr std::chrono::seconds kLongestPause{60};
  static util::Duration PauseAfter(int timeouts_in_a_row);

  // Rows waiting for the worker, and rows of one statement.
  static constexpr std::size_t kQueueRows = 10000;
  static constexpr std::size_t kBatchRows = 200;

  // Takes one failure report line; standard error unless a test captures it.
  using Report = std::function<void(std::string_view)>;

  // Checks the server through `pool` ("SELECT version();" within 100 ms), then
  // creates the table and its level and timestamp indexes when missing, and
  // starts the worker. The table name must be a plain identifier. A time-out
  // of 0 means 100 ms. `durable_commit` keeps the server's flush on every row
  // (for comparison).
  static verrors::Result<std::shared_ptr<LogTableHook>> New(const std::shared_ptr<Pool>& pool,
                                                            std::string table,
                                                            util::Duration timeout,
                                                            bool durable_commit = false,
                                                            Report report = logging::WriteStderr);
  // Ends the worker after its current statement; rows still queued are lost.
  ~LogTableHook() override;

  // Queues the entry's row; never waits and never fails.
  verrors::Error Fire(const logging::Entry& entry) override;

  // Waits until every row queued before the call has been written or given
  // up, at most `limit`; false when the limit passed first.
  bool Flush(util::Duration limit);

  // The time one write may take.
  util::Duration Timeout() const { return timeout_; }
  // Writes that ran out of time since the last one that succeeded.
  int TimeoutsInARow() const;

  struct Counters {
    std::uint64_t written = 0;  // rows stored
    std::uint64_t lost = 0;     // rows dropped: queue full, paused, or a failed statement
    std::uint64_t batches = 0;  // statements that stored rows
  };
  Counters Counts() const;

 private:
  struct Row {
    util::Time time;
    std::string level;
    std::string message;
    std::string line;
  };

  LogTableHook(std::shared_ptr<Pool> own, std::string table, util::Duration timeout, Report report);
  void Run(const std::stop_token& stop);
  // Writes one batch; the error as the report gives it.
  verrors::Error Insert(const std::deque<Row>& rows);

  const std::shared_ptr<Pool> pool_;  // the sink's own connection
  const std::string table_;
  const util::Duration timeout_;
  const Report report_;

  mutable std::mutex mu_;             // guards everything below
  std::condition_variable_any wake_;  // rows queued, or the stop
  std::condition_variable done_;      // a batch finished
  std::deque<Row> queue_;
  std::uint64_t queued_ = 0;    // rows ever queued
  std::uint64_t finished_ = 0;  // of those, rows written or given up by the worker
  Counters counts_;
  int timeouts_in_a_row_ = 0;
  Clock::time_point paused_until_{};
  verrors::Error pause_cause_;

  std::jthread worker_;  // last: it stops and joins before the members above go
};

}  // namespace velmor::db
