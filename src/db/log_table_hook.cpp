/*
 * Implements the log table sink. New checks the server, validates the table name, derives a
 * one-connection pool and creates the table; the constructor then starts the worker thread. Fire
 * formats each entry into a Row on the caller's thread and appends it to a bounded queue under
 * mu_. Run takes up to kBatchRows rows at a time and writes them in one multi-row INSERT, or drops
 * them while a pause after a time-out lasts. queued_ and finished_ count rows in and out, so Flush
 * can wait for a point in the queue, and each finished batch wakes it through done_.
 */
#include "db/log_table_hook.h"

#include <algorithm>
#include <cctype>

#include "db/text.h"
#include "logging/text_formatter.h"
#include "recovery/recovery.h"
#include "util/format.h"

namespace velmor::db {
namespace {

constexpr auto kCheckTimeout = std::chrono::milliseconds(100);
constexpr auto kDefaultTimeout = std::chrono::milliseconds(100);

// The table name goes into the statements' text, so only plain names pass.
bool IsPlainIdentifier(std::string_view name) {
  // Only lower-case letters, digits and underscores pass, with no leading digit, so the name never
  // needs quoting; PostgreSQL truncates identifiers longer than 63 bytes.
  if (name.empty() || name.size() > 63) return false;
  if (!(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '_')) return false;
  }
  return true;
}

}  // namespace

verrors::Result<std::shared_ptr<LogTableHook>> LogTableHook::New(const std::shared_ptr<Pool>& pool,
                                                                 std::string table,
                                                                 util::Duration timeout,
                                                                 bool durable_commit,
                                                                 Report report) {
  if (!pool) return std::unexpected(verrors::Error::Plain("log table sink: no database pool"));
  if (timeout <= util::Duration::zero()) timeout = kDefaultTimeout;
  // The check may have to open a connection. On a loaded machine (a start
  // beside everything else after a power cut) that alone can take longer
  // than a fixed 100 ms, and a failure here stops the whole service, so it
  // gets the sink's own time-out, never less than 100 ms.
  if (auto err = pool->Exec(After(std::max<util::Duration>(kCheckTimeout, timeout)),
                            "SELECT version();")) {
    return std::unexpected(err);
  }
  if (!IsPlainIdentifier(table)) {
    return std::unexpected(
        verrors::Error::Errorf("log table sink: %q is not a plain table name", table));
  }
  // The single worker is the only user of this pool; the setup statement runs on every connection
  // it opens, so a reconnect keeps commits asynchronous.
  PoolOptions options{.max_connections = 1, .timeout = timeout, .setup = {}};
  if (!durable_commit) options.setup.push_back("SET synchronous_commit = off");
  auto own = pool->Derive(std::move(options));
  if (!own) return std::unexpected(own.error());
  const std::string create = util::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s ("
      "id serial, "
      "timestamp timestamp with time zone not null, "
      "level varchar(10) not null, "
      "message text not null, "
      "full_message text not null);"
      "CREATE INDEX IF NOT EXISTS %s_level_index ON %s (level);"
      "CREATE INDEX IF NOT EXISTS %s_timestamp_index ON %s (timestamp);",
      table, table, table, table, table);
  // The three statements go in one script, and their IF NOT EXISTS clauses make a restart against
  // an existing table change nothing.
  if (auto err = (*own)->Script(After(timeout), create)) {
    return std::unexpected(
        verrors::Error::Errorf("unable to initialize log table %q: %s", table, err.String()));
  }
  return std::shared_ptr<LogTableHook>(
      new LogTableHook(std::move(*own), std::move(table), timeout, std::move(report)));
}

LogTableHook::LogTableHook(std::shared_ptr<Pool> own, std::string table, util::Duration timeout,
                           Report report)
    : pool_(std::move(own)),
      table_(std::move(table)),
      timeout_(timeout),
      report_(std::move(report)) {
  // The worker captures this; the destructor's join keeps it from outliving the object.
  worker_ = recovery::GoStoppable(recovery::Guard::kRecover, "log-table",
                                  [this](const std::stop_token& stop) { Run(stop); });
}

LogTableHook::~LogTableHook() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// Worked example: 1 time-out gives 5 s, 2 give 10 s, 3 give 20 s, 4 give 40 s, and 5 or more give
// 60 s. The loop stops doubling once the cap is reached, so a long streak cannot overflow.
util::Duration LogTableHook::PauseAfter(int timeouts_in_a_row) {
  util::Duration pause = kPauseAfterTimeout;
  for (int i = 1; i < timeouts_in_a_row && pause < kLongestPause; ++i) pause *= 2;
  return std::min<util::Duration>(pause, kLongestPause);
}

int LogTableHook::TimeoutsInARow() const {
  std::lock_guard lock(mu_);
  return timeouts_in_a_row_;
}

LogTableHook::Counters LogTableHook::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

verrors::Error LogTableHook::Fire(const logging::Entry& entry) {
  // Formatted here, on the writer's thread, as the entry is; the worker only stores.
  Row row{entry.Time(), std::string(logging::LevelText(entry.GetLevel())),
          ValidText(entry.Message()), ValidText(logging::FormatLine(entry))};
  std::lock_guard lock(mu_);
  // A full queue drops the new row, not an older one, and Fire still reports success.
  if (queue_.size() >= kQueueRows) {
    ++counts_.lost;
    return {};
  }
  queue_.push_back(std::move(row));
  ++queued_;
  wake_.notify_one();
  return {};
}

bool LogTableHook::Flush(util::Duration limit) {
  std::unique_lock lock(mu_);
  // Rows queued after the call do not extend the wait: the target is fixed here, and finished_
  // grows by each batch's size whether the batch was written or lost.
  const std::uint64_t target = queued_;
  return done_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void LogTableHook::Run(const std::stop_token& stop) {
  for (;;) {
    std::deque<Row> batch;
    bool paused = false;
    verrors::Error cause;
    {
      std::unique_lock lock(mu_);
      // The wait returns false only when a stop is requested and the queue is empty, which ends
      // the worker.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      const auto n = std::min(queue_.size(), kBatchRows);
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // The pause is checked after the batch is taken, so rows arriving during a pause are drained
      // and counted lost batch by batch instead of filling the queue.
      paused = Clock::now() < paused_until_;
      cause = pause_cause_;
    }
    verrors::Error err = paused
                             ? verrors::Error::Errorf("paused after a time-out: %s", cause.String())
                             : Insert(batch);
    if (err) {
      report_(util::Sprintf("Failed to fire hook: unable to insert log entry: %s\n", err.String()));
    }
    std::lock_guard lock(mu_);
    if (err) {
      counts_.lost += batch.size();
      // Only a time-out of a real write starts or lengthens a pause. The pause's own error is
      // never counted as one, and other errors lose the batch but leave writing on.
      if (!paused && IsTimeout(err)) {
        paused_until_ = Clock::now() + PauseAfter(++timeouts_in_a_row_);
        pause_cause_ = err;
      }
    } else {
      counts_.written += batch.size();
      ++counts_.batches;
      timeouts_in_a_row_ = 0;
    }
    // This is counted in both branches, so Flush's target is reached even when rows are lost.
    finished_ += batch.size();
    done_.notify_all();
  }
}

verrors::Error LogTableHook::Insert(const std::deque<Row>& rows) {
  std::string statement =
      util::Sprintf("INSERT INTO %s (timestamp, level, message, full_message) VALUES ", table_);
  std::vector<Param> params;
  params.reserve(rows.size() * 4);
  for (const auto& row : rows) {
    const auto n = params.size();
    // Placeholders are numbered on from the earlier rows, so the second row gets $5 to $8; only
    // the table name enters the text, and every value is bound.
    statement += util::Sprintf("%s($%d, $%d, $%d, $%d)", n ? ", " : "", n + 1, n + 2, n + 3, n + 4);
    params.push_back(ToParam(row.time));
    params.push_back(ToParam(row.level));
    params.push_back(ToParam(row.message));
    params.push_back(ToParam(row.line));
  }
  auto done = pool_->QueryParams(After(timeout_), statement, params);
  if (!done) return done.error();
  return {};
}

}  // namespace velmor::db
