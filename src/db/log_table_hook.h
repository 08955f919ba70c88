#pragma once
// The database sink of the main logger: one row per entry in the log table
// (timestamp, level text, message, whole text line).
//
// The sink writes through a connection of its own, so that logging never
// waits for a connection the rest of the service holds, and commits without
// waiting for the disk flush (synchronous_commit off): a server crash may lose
// the last fraction of a second of log rows, never corrupt them, and logging
// is not slowed to the flush rate of the disk. When a write runs out of time
// the sink stops trying for a while, so a hung server costs one time-out per
// pause rather than one per log line (entries meanwhile fail at once).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "db/pool.h"
#include "logging/logger.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::db {

class LogTableHook : public logging::Hook {
 public:
  // How long the sink rests after a write that ran out of time: 5 s after
  // the first, doubling with each further time-out in a row up to 60 s, so a
  // hung server holds the logger's lock for one time-out a minute at most.
  static constexpr std::chrono::seconds kPauseAfterTimeout{5};
  static constexpr std::chrono::seconds kLongestPause{60};
  static util::Duration PauseAfter(int timeouts_in_a_row);

  // Checks the server through `pool` ("SELECT version();" within 100 ms), then
  // creates the table and its level and timestamp indexes when missing. The
  // table name must be a plain identifier. A time-out of 0 means 100 ms.
  // `durable_commit` keeps the server's flush on every row (for comparison).
  static verrors::Result<std::shared_ptr<LogTableHook>> New(const std::shared_ptr<Pool>& pool,
                                                            std::string table,
                                                            util::Duration timeout,
                                                            bool durable_commit = false);

  verrors::Error Fire(const logging::Entry& entry) override;

  // The time one write may take.
  util::Duration Timeout() const { return timeout_; }

  // Writes that ran out of time since the last one that succeeded.
  int TimeoutsInARow() const;

 private:
  LogTableHook(std::shared_ptr<Pool> own, std::string table, util::Duration timeout);

  const std::shared_ptr<Pool> pool_;  // the sink's own connection
  const std::string table_;
  const std::string insert_;
  const util::Duration timeout_;

  mutable std::mutex mu_;  // guards the three fields below
  int timeouts_in_a_row_ = 0;
  Clock::time_point paused_until_{};
  verrors::Error pause_cause_;
};

}  // namespace velmor::db
