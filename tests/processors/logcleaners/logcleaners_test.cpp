#include "processors/logcleaners/logcleaners.h"

#include <gtest/gtest.h>

#include "types/model/model_fixture.h"

namespace velmor::processors::logcleaners {
namespace {

class CleanersTest : public types::model::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  // Stamps relative to a fixed "now", in whole seconds.
  static std::string Ago(std::int64_t seconds) {
    return "to_timestamp(" + std::to_string(kNow - seconds) + ")";
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
  static constexpr std::int64_t kDay = 86400;
  const util::Time now = util::Time::FromUnixNano(kNow * 1'000'000'000);
};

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

TEST_F(CleanersTest, FailureIsReportedAsADatabaseError) {
  ASSERT_FALSE(Exec("DROP TABLE logs"));
  ExpectDatabaseError(CleanOnce(kCleaners[0], *model, now), "");
}

}  // namespace
}  // namespace velmor::processors::logcleaners
