// The database server stops while alarms are raised: consumers get every
// event at once, and every event is stored, in order, once the server is
// back. This program stops and starts the project's own test cluster
// (scripts/pg.sh), so CTest runs it alone.
#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "db/pg_cluster.h"
#include "events/bus.h"
#include "types/model/model_fixture.h"

namespace velmor::events {
namespace {

using namespace testing;
using ::velmor::testing::OwnCluster;
using ::velmor::testing::RunPg;

class BusOutageTest : public types::model::ModelTest {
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
  }
  void StartServer() {
    ASSERT_EQ(RunPg("start"), 0);
    stopped_ = false;
  }
  std::vector<std::string> StoredMessages() {
    std::vector<std::string> out;
    auto rows = pool->Query(db::After(20s), "SELECT message FROM events ORDER BY id");
    if (!rows) return out;
    for (const db::Row row : *rows) out.push_back(row.Get<std::string>(0).value_or(""));
    return out;
  }
  TestLogger logger;
  SmallScheme scheme;

 private:
  bool stopped_ = false;
};

TEST_F(BusOutageTest, EventsRaisedWhileTheServerIsDownAreStoredInOrderAfterwards) {
  auto timed_pool = db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN(),
                                   {.max_connections = 2, .timeout = 2s, .setup = {}});
  ASSERT_TRUE(timed_pool);
  auto timed = std::make_shared<types::model::Pgsql>(*timed_pool, types::model::kAdminPassword);
  BusOptions options;
  options.store.first_pause = 100ms;
  options.store.last_pause = 500ms;
  Bus bus(logger.log, options);
  auto front = std::make_shared<types::Consumer>("event_front_1");
  Reader reader(front);
  bus.AddEventConsumer(front);
  bus.Start(timed);

  for (int i = 0; i < 5; ++i) bus.Publish(scheme.Event("alarm", "before " + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().events_stored == 5; }, 30s));

  StopServer();
  for (int i = 0; i < 20; ++i) bus.Publish(scheme.Event("alarm", "during " + std::to_string(i)));
  // Consumers do not wait for the database.
  ASSERT_TRUE(Eventually([&] { return reader.Count() == 25; }));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().store_failures >= 1; }, 30s));
  EXPECT_EQ(bus.Stats().events_stored, 5u);
  EXPECT_FALSE(logger.recorder->Lines("Unable to put event to database").empty());

  StartServer();
  ASSERT_TRUE(Eventually([&] { return bus.Stats().events_stored == 25; }, 60s));
  std::vector<std::string> want = Numbered("before ", 5);
  for (const auto& m : Numbered("during ", 20)) want.push_back(m);
  std::vector<std::string> stored;
  ASSERT_TRUE(Eventually([&] { return (stored = StoredMessages()).size() == 25; }, 30s));
  EXPECT_EQ(stored, want);
  const auto stats = bus.Stats();
  EXPECT_EQ(stats.backlog, 0u);
  EXPECT_EQ(stats.events_lost, 0u);
  EXPECT_EQ(reader.Messages(), want);
}

}  // namespace
}  // namespace velmor::events
