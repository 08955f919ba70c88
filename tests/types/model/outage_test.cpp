// The database server stops while the service runs: every operation fails
// within its deadline with "database error", and the pool comes back by
// itself once the server is up again. This program stops and starts the
// project's own test cluster (scripts/pg.sh), so CTest runs it alone.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "db/pg_cluster.h"
#include "model_fixture.h"
#include "types/auth/user.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/start.h"
#include "types/users_log_entry.h"

namespace velmor::types::model {
namespace {

using namespace std::chrono_literals;

using ::velmor::testing::OwnCluster;
using ::velmor::testing::RunPg;

class OutageTest : public ModelTest {
 protected:
  void SetUp() override {
    if (!OwnCluster()) GTEST_SKIP() << "VELMOR_TEST_DSN is not the cluster of scripts/pg.sh";
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  void TearDown() override {
    // Whatever happened, the cluster runs again for whoever comes next.
    if (stopped_) RunPg("start");
  }
  void StopServer() {
    stopped_ = true;
    ASSERT_EQ(RunPg("stop"), 0);
    ASSERT_NE(RunPg("status"), 0);
  }
  void StartServer() {
    ASSERT_EQ(RunPg("start"), 0);
    stopped_ = false;
  }

 private:
  bool stopped_ = false;
};

TEST_F(OutageTest, OperationsFailWithinTheirDeadlineAndThePoolRecovers) {
  auto timed_pool =
      db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN() + " password=hunter2",
                     {.max_connections = 4, .timeout = 2s, .setup = {}});
  ASSERT_TRUE(timed_pool);
  Pgsql timed(*timed_pool, kAdminPassword);
  const std::vector<std::pair<const char*, std::function<verrors::Error()>>> operations = {
      {"InitDatabase", [&] { return timed.InitDatabase(); }},
      {"PutEvent",
       [&] {
         Event e;
         e.Time = util::Time::Now();
         e.Type = "alarm";
         e.CircleID = "c";
         return timed.PutEvent(e);
       }},
      {"GetEvents", [&] { return timed.GetEvents(nullptr, util::Time(), util::Time::Now()).err; }},
      {"GetUserByName", [&] { return timed.GetUserByName("admin").err; }},
      {"GetUsers", [&] { return timed.GetUsers().err; }},
      {"GetGroups", [&] { return timed.GetGroups().err; }},
      {"PutSystemLog",
       [&] {
         LogEntry e;
         e.Timestamp = util::Time::Now();
         e.Level = "info";
         return timed.PutSystemLog(e);
       }},
      {"GetStarts", [&] { return timed.GetStarts().err; }},
      {"GetCircles", [&] { return timed.GetCircles().err; }},
  };
  // Warm connections in the pool, which the stop breaks.
  for (const auto& [name, op] : operations) ASSERT_FALSE(op()) << name;
  ASSERT_GE((*timed_pool)->OpenConnections(), 1);

  StopServer();
  for (const auto& [name, op] : operations) {
    const auto start = db::Clock::now();
    auto err = op();
    const auto took = db::Clock::now() - start;
    ExpectDatabaseError(err, "");
    EXPECT_LT(took, 10s) << name << " hung";  // deadline 2 s; only a hang comes near this
  }

  StartServer();
  // The pool reconnects by itself; the first calls may still meet the server starting up.
  bool back = false;
  for (int i = 0; i < 120 && !back; ++i) {
    back = !timed.GetStarts().err;
    if (!back) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(back);
  for (const auto& [name, op] : operations) EXPECT_FALSE(op()) << name;
}

}  // namespace
}  // namespace velmor::types::model
