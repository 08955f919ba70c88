// The bus storing into PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>

#include "bus_fixture.h"
#include "events/bus.h"
#include "types/model/model_fixture.h"

namespace velmor::events {
namespace {

using namespace testing;

class BusStoreTest : public types::model::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  // Messages and device descriptions of the stored events in row order.
  std::vector<std::pair<std::string, std::string>> StoredRows() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows =
        pool->Query(db::After(20s), "SELECT message, device_description FROM events ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().String();
    if (!rows) return out;
    for (const db::Row row : *rows) {
      std::string message, description;
      EXPECT_FALSE(row.Scan(message, description));
      out.emplace_back(message, description);
    }
    return out;
  }
  TestLogger logger;
  SmallScheme scheme;
};

TEST_F(BusStoreTest, StartUpEventsAreStoredInOrderComplete) {
  Bus bus(logger.log);
  // Discovery publishes while the bus is still starting and right after.
  for (int i = 0; i < 5; ++i)
    bus.Publish(scheme.Event("device found", "before " + std::to_string(i)));
  bus.Start(model);
  for (int i = 0; i < 50; ++i)
    bus.Publish(scheme.Event("device found", "after " + std::to_string(i)));

  ASSERT_TRUE(Eventually([&] { return bus.Stats().events_stored == 55; }, 30s));
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& m : Numbered("before ", 5)) want.emplace_back(m, "Door");
  for (const auto& m : Numbered("after ", 50)) want.emplace_back(m, "Door");
  EXPECT_EQ(StoredRows(), want);
  const auto stats = bus.Stats();
  EXPECT_EQ(stats.handovers_dropped, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers on a loaded machine, writes were seen to fail and be
  // retried; order and completeness above must hold either way.
  EXPECT_EQ(stats.store_failures, 0u);
#endif
  EXPECT_EQ(stats.backlog, 0u);
}

// The database committed the write, but its answer was lost (the connection
// dropped or the deadline passed): the retry must not store the events again.
TEST_F(BusStoreTest, AWriteThatFailsAfterItsCommitStoresEachEventOnce) {
  BusOptions options;
  options.store.first_pause = 10ms;
  options.store.last_pause = 20ms;
  Bus bus(logger.log, options);
  std::atomic<int> lost_answers{2};
  bus.Start([&](std::span<const detail::EventPtr> events, types::model::EventWrite write) {
    auto put = model->PutEvents(events, write);
    if (!put.err && lost_answers.fetch_sub(1) > 0) {
      put.value = 0;
      put.err = verrors::VelmorError().Type(verrors::kDatabaseError).Message("connection lost");
    }
    return put;
  });
  for (const auto& m : Numbered("e", 20)) bus.Publish(scheme.Event("alarm", m));

  ASSERT_TRUE(Eventually([&] { return bus.Stats().events_stored == 20; }, 30s));
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& m : Numbered("e", 20)) want.emplace_back(m, "Door");
  EXPECT_EQ(StoredRows(), want);
  EXPECT_GE(bus.Stats().store_failures, 2u);
}

}  // namespace
}  // namespace velmor::events
