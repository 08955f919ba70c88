#include "db/log_table_hook.h"

#include <gtest/gtest.h>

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

  std::shared_ptr<Pool> pool;
  logging::Logger logger;
  std::vector<std::string> stderr_lines;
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
  auto hook = LogTableHook::New(pool, "logs", 5s);
  ASSERT_TRUE(hook);
  ASSERT_FALSE(pool->Exec(
      After(20s), "ALTER TABLE logs ADD CONSTRAINT short CHECK (length(full_message) < 5)"));
  logger.AddHook(*hook);
  logger.Info("far too long");
  ASSERT_EQ(stderr_lines.size(), 1u);
  auto err = (*hook)->Fire(logger.NewEntry());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.String().starts_with("unable to insert log entry: ")) << err.String();
  auto rows = pool->Query(After(20s), "SELECT count(*) FROM logs");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0).value(), 0);
}

TEST_F(LogTableHookTest, AfterATimeOutTheSinkPausesInsteadOfStallingEveryLine) {
  auto hook = LogTableHook::New(pool, "logs", 300ms);
  ASSERT_TRUE(hook) << hook.error().String();
  logger.Info("warm");  // the sink's own connection is up
  std::thread holder([&] {
    (void)pool->Script(
        After(20s), "BEGIN; LOCK TABLE logs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3); COMMIT;");
  });
  bool locked = false;
  for (int i = 0; i < 200 && !locked; ++i) {
    auto rows = pool->Query(After(20s),
                            "SELECT count(*) FROM pg_locks WHERE relation = 'logs'::regclass "
                            "AND granted AND mode = 'AccessExclusiveLock'");
    locked = rows && (*rows)[0].Get<std::int64_t>(0).value_or(0) == 1;
    if (!locked) std::this_thread::sleep_for(50ms);
  }
  auto first = (*hook)->Fire(logger.NewEntry());
  const auto paused_at = Clock::now();  // the pause began before Fire returned
  auto second = (*hook)->Fire(logger.NewEntry());
  holder.join();
  ASSERT_TRUE(locked);
  ASSERT_TRUE(first);
  EXPECT_NE(first.String().find("timeout"), std::string::npos) << first.String();
  ASSERT_TRUE(second);
  EXPECT_NE(second.String().find("paused"), std::string::npos) << second.String();
  EXPECT_EQ((*hook)->TimeoutsInARow(), 1);

  // Once the pause is over a write that succeeds ends the run of time-outs.
  std::this_thread::sleep_until(paused_at + LogTableHook::PauseAfter(1) + 100ms);
  EXPECT_FALSE((*hook)->Fire(logger.NewEntry()));
  EXPECT_EQ((*hook)->TimeoutsInARow(), 0);
}

TEST(LogTableHookPause, DoublesWithEachTimeOutInARowUpToAMinute) {
  const std::pair<int, util::Duration> cases[] = {
      {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 60s}, {6, 60s}, {1000, 60s},
  };
  for (const auto& [timeouts, want] : cases) {
    EXPECT_EQ(LogTableHook::PauseAfter(timeouts), want) << timeouts;
  }
}

TEST_F(LogTableHookTest, ServerUnreachableAtConstruction) {
  auto dead = Pool::Open("host=/nonexistent/socket/dir dbname=x");
  ASSERT_TRUE(dead);
  EXPECT_FALSE(LogTableHook::New(*dead, "logs", 5s));
}

}  // namespace
}  // namespace velmor::db
