#include "db/log_table_hook.h"

#include <algorithm>
#include <cctype>

#include "db/text.h"
#include "logging/text_formatter.h"
#include "util/format.h"

namespace velmor::db {
namespace {

constexpr auto kCheckTimeout = std::chrono::milliseconds(100);
constexpr auto kDefaultTimeout = std::chrono::milliseconds(100);

// The table name goes into the statements' text, so only plain names pass.
bool IsPlainIdentifier(std::string_view name) {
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
                                                                 bool durable_commit) {
  if (!pool) return std::unexpected(verrors::Error::Plain("log table sink: no database pool"));
  if (auto err = pool->Exec(After(kCheckTimeout), "SELECT version();")) {
    return std::unexpected(err);
  }
  if (!IsPlainIdentifier(table)) {
    return std::unexpected(
        verrors::Error::Errorf("log table sink: %q is not a plain table name", table));
  }
  if (timeout <= util::Duration::zero()) timeout = kDefaultTimeout;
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
  if (auto err = (*own)->Script(After(timeout), create)) {
    return std::unexpected(
        verrors::Error::Errorf("unable to initialize log table %q: %s", table, err.String()));
  }
  return std::shared_ptr<LogTableHook>(
      new LogTableHook(std::move(*own), std::move(table), timeout));
}

LogTableHook::LogTableHook(std::shared_ptr<Pool> own, std::string table, util::Duration timeout)
    : pool_(std::move(own)),
      table_(std::move(table)),
      insert_(util::Sprintf(
          "INSERT INTO %s (timestamp, level, message, full_message) VALUES ($1, $2, $3, $4)",
          table_)),
      timeout_(timeout) {}

util::Duration LogTableHook::PauseAfter(int timeouts_in_a_row) {
  util::Duration pause = kPauseAfterTimeout;
  for (int i = 1; i < timeouts_in_a_row && pause < kLongestPause; ++i) pause *= 2;
  return std::min<util::Duration>(pause, kLongestPause);
}

int LogTableHook::TimeoutsInARow() const {
  std::lock_guard lock(mu_);
  return timeouts_in_a_row_;
}

verrors::Error LogTableHook::Fire(const logging::Entry& entry) {
  {
    std::lock_guard lock(mu_);
    if (Clock::now() < paused_until_) {
      return verrors::Error::Errorf("unable to insert log entry: paused after a time-out: %s",
                                    pause_cause_.String());
    }
  }
  const std::string line = ValidText(logging::FormatLine(entry));
  const std::string message = ValidText(entry.Message());
  auto err = pool_->Exec(After(timeout_), insert_, entry.Time(),
                         logging::LevelText(entry.GetLevel()), message, line);
  if (!err) {
    std::lock_guard lock(mu_);
    timeouts_in_a_row_ = 0;
    return {};
  }
  if (IsTimeout(err)) {
    std::lock_guard lock(mu_);
    paused_until_ = Clock::now() + PauseAfter(++timeouts_in_a_row_);
    pause_cause_ = err;
  }
  return verrors::Error::Errorf("unable to insert log entry: %s", err.String());
}

}  // namespace velmor::db
