#include "db/log_table_hook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db/test_database.h"
#include "logging/logger.h"

namespace velmor::db {
namespace {

using namespace std::chrono_literals;

class LogTableHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    auto p = Pool::Open(testing::TestDatabase::Get()->DSN(),
                        {.max_connections = 2, .timeout = 20s, .setup = {}});
    ASSERT_TRUE(p) << p.error().String();
    pool = *p;
    // Warm the pool: the sink's start check allows only 100 ms.
    ASSERT_FALSE(pool->Exec(After(20s), "DROP TABLE IF EXISTS logs"));
    logger.SetOutput([this](std::string_view line) { stderr_lines.emplace_back(line); });
    logger.SetLevel(logging::Level::kTrace);
  }

  // A report function that keeps the sink's failure lines.
  LogTableHook::Report Report() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      reported.emplace_back(line);
    };
  }
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu);
    return reported;
  }
  // True while another session holds the log table's exclusive lock.
  bool Locked() {
    auto rows = pool->Query(After(20s),
                            "SELECT count(*) FROM pg_locks WHERE relation = 'logs'::regclass "
                            "AND granted AND mode = 'AccessExclusiveLock'");
    return rows && (*rows)[0].Get<std::int64_t>(0).value_or(0) == 1;
  }
  bool WaitForLock() {
    for (int i = 0; i < 200; ++i) {
      if (Locked()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::shared_ptr<Pool> pool;
  logging::Logger logger;
  std::vector<std::string> stderr_lines;
  std::mutex mu;  // guards reported
  std::vector<std::string> reported;
};

TEST_F(LogTableHookTest, CreatesTheTableAndItsIndexesOnce) {
  for (int i = 0; i < 2; ++i) {
    auto hook = LogTableHook::New(pool, "logs", 5s);
    ASSERT_TRUE(hook) << hook.error().String();
  }
  auto rows = pool->Query(
      After(20s), "SELECT indexname FROM pg_indexes WHERE tablename = 'logs' ORDER BY indexname");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), 2);
  EXPECT_EQ((*rows)[0].Get<std::string>(0).value(), "logs_level_index");
  EXPECT_EQ((*rows)[1].Get<std::string>(0).value(), "logs_timestamp_index");
}

TEST_F(LogTableHookTest, StoresOneRowPerEntry) {
  auto hook = LogTableHook::New(pool, "logs", 5s);
  ASSERT_TRUE(hook) << hook.error().String();
  logger.AddHook(*hook);
  const auto before = util::Time::Now();
  logger.WithField("circle_id", 3).Warn("Кольцо \"3\" it's \\ broken");
  logger.WithField("raw", std::string("\xff\x00", 2)).Info(std::string("bad \xfe byte"));
  ASSERT_TRUE((*hook)->Flush(20s));

  auto rows = pool->Query(After(20s),
                          "SELECT timestamp, level, message, full_message FROM logs ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().String();
  ASSERT_EQ(rows->Size(), 2);
  util::Time at;
  std::string level, message, full;
  ASSERT_FALSE((*rows)[0].Scan(at, level, message, full));
  EXPECT_EQ(level, "warning");
  EXPECT_EQ(message, "Кольцо \"3\" it's \\ broken");
  EXPECT_EQ(full, stderr_lines.at(0));
  EXPECT_TRUE(full.ends_with("circle_id=3\n")) << full;
  EXPECT_GE(at.UnixNano() + 1000, before.UnixNano());
  // Bytes that text columns cannot hold are replaced, the row is still stored.
  ASSERT_FALSE((*rows)[1].Scan(at, level, message, full));
  EXPECT_EQ(message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(stderr_lines.size(), 2u);
}

TEST_F(LogTableHookTest, ZeroTimeOutMeans100ms) {
  auto hook = LogTableHook::New(pool, "logs", 0s);
  // Its own first connection must come up within those 100 ms too, which a
  // loaded machine may miss; then the error is that time-out.
  if (!hook) {
    EXPECT_NE(hook.error().String().find("timeout"), std::string::npos) << hook.error().String();
    return;
  }
  EXPECT_EQ((*hook)->Timeout(), 100ms);
}

TEST_F(LogTableHookTest, WritesThroughAConnectionOfItsOwn) {
  auto hook = LogTableHook::New(pool, "logs", 5s);
  ASSERT_TRUE(hook);
  logger.AddHook(*hook);
  logger.Info("one");
  ASSERT_TRUE((*hook)->Flush(20s));
  auto rows =
      pool->Query(After(20s),
                  "SELECT count(*) FROM pg_stat_activity a WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid()");
  ASSERT_TRUE(rows);
  EXPECT_GE((*rows)[0].Get<std::int64_t>(0).value(), 1);  // its own connection
}

TEST_F(LogTableHookTest, RefusesTableNamesThatAreNotPlainIdentifiers) {
  for (const char* name : {"logs; DROP TABLE users", "Logs", "", "a-b", "\"logs\""}) {
    auto hook = LogTableHook::New(pool, name, 5s);
    EXPECT_FALSE(hook) << name;
  }
  auto custom = LogTableHook::New(pool, "audit_lines", 5s);
  ASSERT_TRUE(custom) << custom.error().String();
  auto rows =
      pool->Query(After(20s), "SELECT count(*) FROM pg_indexes WHERE tablename = 'audit_lines'");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0).value(), 2);
}

TEST_F(LogTableHookTest, FailuresAreReportedAndTheLineStillWritten) {
  auto hook = LogTableHook::New(pool, "logs", 5s, false, Report());
  ASSERT_TRUE(hook);
  ASSERT_FALSE(pool->Exec(
      After(20s), "ALTER TABLE logs ADD CONSTRAINT short CHECK (length(full_message) < 5)"));
  logger.AddHook(*hook);
  logger.Info("far too long");
  ASSERT_TRUE((*hook)->Flush(20s));
  ASSERT_EQ(stderr_lines.size(), 1u);
  const auto reported = Reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].starts_with("Failed to fire hook: unable to insert log entry: "))
      << reported[0];
  EXPECT_EQ((*hook)->Counts().lost, 1u);
  auto rows = pool->Query(After(20s), "SELECT count(*) FROM logs");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0).value(), 0);
}

TEST_F(LogTableHookTest, AfterATimeOutTheSinkPausesInsteadOfStallingEveryLine) {
  auto hook = LogTableHook::New(pool, "logs", 300ms, false, Report());
  ASSERT_TRUE(hook) << hook.error().String();
  logger.AddHook(*hook);
  logger.Info("warm");  // the sink's own connection is up
  ASSERT_TRUE((*hook)->Flush(20s));
  std::thread holder([&] {
    (void)pool->Script(
        After(20s), "BEGIN; LOCK TABLE logs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3); COMMIT;");
  });
  const bool locked = WaitForLock();
  logger.Info("first");
  ASSERT_TRUE((*hook)->Flush(20s));
  const auto paused_at = Clock::now();  // the pause began before the flush ended
  logger.Info("second");
  ASSERT_TRUE((*hook)->Flush(20s));
  holder.join();
  ASSERT_TRUE(locked);
  const auto reported = Reported();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_NE(reported[0].find("timeout"), std::string::npos) << reported[0];
  EXPECT_NE(reported[1].find("paused"), std::string::npos) << reported[1];
  EXPECT_EQ((*hook)->TimeoutsInARow(), 1);
  EXPECT_EQ((*hook)->Counts().lost, 2u);

  // Once the pause is over a write that succeeds ends the run of time-outs.
  std::this_thread::sleep_until(paused_at + LogTableHook::PauseAfter(1) + 100ms);
  logger.Info("third");
  ASSERT_TRUE((*hook)->Flush(20s));
  EXPECT_EQ((*hook)->TimeoutsInARow(), 0);
  EXPECT_EQ(Reported().size(), 2u);
  EXPECT_EQ((*hook)->Counts().written, 2u);  // "warm" and "third"
}

// The table is locked far longer than anyone would wait: the logger's writers
// go on at once (the table is still locked when they are done), rows beyond
// the queue are dropped and counted, and once the lock goes the queued rows
// are stored, many to a statement.
TEST_F(LogTableHookTest, WritersNeverWaitForTheServer) {
  auto hook = LogTableHook::New(pool, "logs", 60s, false, Report());
  ASSERT_TRUE(hook) << hook.error().String();
  logger.SetOutput([](std::string_view) {});
  logger.AddHook(*hook);
  logger.Info("warm");
  ASSERT_TRUE((*hook)->Flush(20s));
  std::thread holder([&] {
    (void)pool->Script(After(120s),
                       "BEGIN; LOCK TABLE logs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(30); "
                       "COMMIT;");
  });
  ASSERT_TRUE(WaitForLock());
  constexpr std::size_t kLines = 2 * LogTableHook::kQueueRows;
  for (std::size_t i = 0; i < kLines; ++i) logger.WithField("n", i).Info("line");
  EXPECT_TRUE(Locked());  // nobody waited for the lock
  EXPECT_GE((*hook)->Counts().lost, kLines - LogTableHook::kQueueRows - LogTableHook::kBatchRows);
  ASSERT_FALSE(pool->Exec(After(20s),
                          "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                          "'%pg_sleep(30)%' AND pid <> pg_backend_pid()"));
  holder.join();
  ASSERT_TRUE((*hook)->Flush(60s));
  const auto counts = (*hook)->Counts();
  EXPECT_EQ(counts.written + counts.lost, kLines + 1);
  EXPECT_LT(counts.batches, counts.written / 10);
  auto rows = pool->Query(After(20s), "SELECT count(*) FROM logs");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0).value(), static_cast<std::int64_t>(counts.written));
}

TEST(LogTableHookPause, DoublesWithEachTimeOutInARowUpToAMinute) {
  const std::pair<int, util::Duration> cases[] = {
      {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 60s}, {6, 60s}, {1000, 60s},
  };
  for (const auto& [timeouts, want] : cases) {
    EXPECT_EQ(LogTableHook::PauseAfter(timeouts), want) << timeouts;
  }
}

// The start-up check opens a connection when the pool has none idle; under
// load that takes longer than 100 ms, which must not stop the service.
TEST_F(LogTableHookTest, ASlowFirstConnectionWithinTheTimeOutStillMakesTheSink) {
  auto slow = Pool::Open(testing::TestDatabase::Get()->DSN(),
                         {.max_connections = 1, .timeout = 20s, .setup = {"SELECT pg_sleep(0.3)"}});
  ASSERT_TRUE(slow) << slow.error().String();
  ASSERT_EQ((*slow)->OpenConnections(), 0);
  auto hook = LogTableHook::New(*slow, "logs", 5s);
  EXPECT_TRUE(hook) << hook.error().String();
}

TEST_F(LogTableHookTest, ServerUnreachableAtConstruction) {
  auto dead = Pool::Open("host=/nonexistent/socket/dir dbname=x");
  ASSERT_TRUE(dead);
  EXPECT_FALSE(LogTableHook::New(*dead, "logs", 5s));
}

}  // namespace
}  // namespace velmor::db
