/*
 * Checks the cleaning pass that CleanOnce runs for each entry of kCleaners against a real database
 * set up by ModelTest. Rows go in with timestamps relative to the fixed kNow and the pass gets the
 * matching `now`, so each row's age is exact to the second and a test can place rows on either
 * side of a table's kept span. The tests cover each table's own span, deletion in batches under a
 * short statement deadline, batch boundaries, and a missing table reported as a database error.
 */
#include "processors/logcleaners/logcleaners.h"

#include <gtest/gtest.h>

#include "types/model/model_fixture.h"

namespace velmor::processors::logcleaners {
namespace {

// When the base fixture skipped the test, SetUp returns before touching the model.
class CleanersTest : public types::model::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  // Stamps relative to a fixed "now", in whole seconds.
  static std::string Ago(std::int64_t seconds) {
    // For example, Ago(kDay) yields "to_timestamp(1799913600)", one day before kNow.
    return "to_timestamp(" + std::to_string(kNow - seconds) + ")";
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
  static constexpr std::int64_t kDay = 86400;
  // kNow in nanoseconds is 1.8e18, which fits in int64 (max about 9.22e18).
  const util::Time now = util::Time::FromUnixNano(kNow * 1'000'000'000);
};

// Events exactly 31 days old go while one a second younger stays; logs keep 6 days but not 8;
// users_log keeps 8 days but not 32.
TEST_F(CleanersTest, EachTableKeepsItsOwnSpan) {
  ASSERT_FALSE(
      Exec("INSERT INTO events (timestamp, type, circle_id, device_id, message) VALUES "
           "(" +
           Ago(31 * kDay) +
           ", 'alarm', 'c1', 5, 'exactly 31 days'),"
           "(" +
           Ago(31 * kDay - 1) +
           ", 'alarm', 'c1', 5, 'a second younger');"
           "INSERT INTO logs (timestamp, level, message, full_message) VALUES "
           "(" +
           Ago(8 * kDay) + ", 'info', 'old', 'old'), (" + Ago(6 * kDay) +
           ", 'info', 'new', 'new');"
           "INSERT INTO users_log (\"user\", timestamp, circle_id, action) VALUES "
           "('admin', " +
           Ago(8 * kDay) + ", 'c1', 'enable'), ('admin', " + Ago(32 * kDay) + ", 'c1', 'old');"));

  for (const auto& cleaner : kCleaners)
    ASSERT_FALSE(CleanOnce(cleaner, *model, now)) << cleaner.type;

  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE message = 'a second younger'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM logs WHERE message = 'new'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users_log"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users_log WHERE action = 'enable'"), 1);
}

// A model whose every statement must end within `deadline`.
std::unique_ptr<types::model::Pgsql> Hurried(std::chrono::milliseconds deadline) {
  // At most two connections, each statement limited to `deadline`; a failed open yields nullptr,
  // which the caller's ASSERT_TRUE stops on.
  auto pool = db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN(),
                             {.max_connections = 2, .timeout = deadline, .setup = {}});
  EXPECT_TRUE(pool) << pool.error().String();
  return pool ? std::make_unique<types::model::Pgsql>(*pool, types::model::kAdminPassword)
              : nullptr;
}

// Millions of rows are due at a site that logs at debug level: one statement
// for all of them outlasts the deadline and is cancelled at every retry (here
// one DELETE of these rows takes several seconds; a batch, tens of
// milliseconds, a second at worst on a loaded machine).
TEST_F(CleanersTest, MillionsOfDueRowsGoWithinAShortDeadline) {
  // Three million due rows, one microsecond apart and all about eight days old, plus one
  // six-day-old row that must stay.
  constexpr std::int64_t kDue = 3'000'000;
  // Longer than Exec allows: the rows are many.
  ASSERT_FALSE(
      pool->Script(db::After(std::chrono::minutes(5)),
                   "INSERT INTO logs (timestamp, level, message, full_message) "
                   "SELECT " +
                       Ago(8 * kDay) +
                       " + i * interval '1 microsecond', 'debug', 'Has new event', "
                       "'level=debug msg=\"Has new event\" circle_id=c1 device_id=5 port_id=1' "
                       "FROM generate_series(1, " +
                       std::to_string(kDue) +
                       ") AS i;"
                       "INSERT INTO logs (timestamp, level, message, full_message) VALUES "
                       "(" +
                       Ago(6 * kDay) + ", 'info', 'young', 'young');"));
  auto hurried = Hurried(std::chrono::milliseconds(2500));
  ASSERT_TRUE(hurried);

  // Comparing the String() form with "" prints the cleaner's error text when the pass fails.
  ASSERT_EQ(CleanOnce(kCleaners[0], *hurried, now).String(), "");
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM logs WHERE message = 'young'"), 1);
}

// Each table's rows go in batches until none is due, and the rows that are
// not due stay, whatever the batch boundary.
TEST_F(CleanersTest, BatchesEndWhenNoDueRowIsLeft) {
  // The cases cover no due row, a count equal to one batch, and two full batches plus a remainder
  // of one.
  const std::int64_t batch = types::model::kDeleteBatchRows;
  struct Case {
    const char* name;
    std::int64_t due;
  } cases[] = {{"none", 0}, {"one batch exactly", batch}, {"two and a bit", 2 * batch + 1}};
  const auto rows = [](const char* table, std::int64_t n, std::int64_t age) {
    const std::string series = " FROM generate_series(1, " + std::to_string(n) + ") AS i;";
    const std::string at = Ago(age);
    if (std::string(table) == "events") {
      return "INSERT INTO events (timestamp, type, circle_id, device_id, message) SELECT " + at +
             ", 'alarm', 'c1', 5, 'e'" + series;
    }
    if (std::string(table) == "logs") {
      return "INSERT INTO logs (timestamp, level, message, full_message) SELECT " + at +
             ", 'info', 'l', 'l'" + series;
    }
    return "INSERT INTO users_log (\"user\", timestamp, circle_id, action) SELECT 'admin', " + at +
           ", 'c1', 'a'" + series;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cleaner : kCleaners) {
      SCOPED_TRACE(cleaner.type);
      const char* table = cleaner.table == Table::kEvents      ? "events"
                          : cleaner.table == Table::kSystemLog ? "logs"
                                                               : "users_log";
      // Due rows are one day past the kept span and three rows are one day inside it; for a 31-day
      // span that is 32 and 30 days.
      const std::int64_t kept_days =
          std::chrono::duration_cast<std::chrono::hours>(cleaner.kept).count() / 24;
      // Emptying the table first makes each case start from exactly these rows, so the count of 3
      // can only be the rows that were not due.
      ASSERT_FALSE(Exec(std::string("DELETE FROM ") + table + ";" +
                        rows(table, c.due, (kept_days + 1) * kDay) +
                        rows(table, 3, (kept_days - 1) * kDay)));
      ASSERT_EQ(CleanOnce(cleaner, *model, now).String(), "");
      EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 3);
    }
  }
}

TEST_F(CleanersTest, FailureIsReportedAsADatabaseError) {
  // kCleaners[0] cleans logs, so its pass now meets a missing table.
  ASSERT_FALSE(Exec("DROP TABLE logs"));
  ExpectDatabaseError(CleanOnce(kCleaners[0], *model, now), "");
}

}  // namespace
}  // namespace velmor::processors::logcleaners
