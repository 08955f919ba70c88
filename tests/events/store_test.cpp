// The event writer while the database comes and goes.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "bus_fixture.h"
#include "events/store.h"

namespace velmor::events::detail {
namespace {

using namespace events::testing;

// A database that is down until told otherwise and keeps what it stored. It
// writes row by row, so a write that fails midway keeps the rows before.
class Database {
 public:
  PutEventsFunc Writer() {
    return [this](std::span<const EventPtr> events, types::model::EventWrite write) {
      attempts_.fetch_add(1);
      std::lock_guard lock(mu_);
      writes_.push_back(write);
      types::model::Partial<std::size_t> out;
      for (const auto& e : events) {
        if (rows_left_ == 0) {
          out.err = verrors::VelmorError().Type(verrors::kDatabaseError).Message("down");
          return out;
        }
        --rows_left_;
        stored_.push_back(e->Message);
        ++out.value;
      }
      return out;
    };
  }
  // Takes `rows` more rows before it goes down again.
  void SetUp(bool up, std::size_t rows = std::numeric_limits<std::size_t>::max()) {
    std::lock_guard lock(mu_);
    rows_left_ = up ? rows : 0;
  }
  std::vector<std::string> Stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int Attempts() const { return attempts_.load(); }
  std::vector<types::model::EventWrite> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t rows_left_ = 0;
  std::vector<std::string> stored_;
  std::vector<types::model::EventWrite> writes_;
  std::atomic<int> attempts_{0};
};

std::shared_ptr<const types::Event> Named(const std::string& message) {
  auto e = std::make_shared<types::Event>();
  e->Type = "alarm";
  e->CircleID = "c";
  e->Message = message;
  return e;
}

StoreOptions Fast(std::size_t backlog) {
  return {.backlog = backlog,
          .first_pause = 10ms,
          .last_pause = 40ms,
          .drop_report = std::chrono::minutes(1)};
}

TEST(EventStoreTest, RetriesInOrderWithGrowingPausesUntilTheDatabaseAnswers) {
  TestLogger logger;
  Database db;
  EventStore store(db.Writer(), logger.log, Fast(100));
  for (const auto& m : Numbered("e", 5)) store.Add(Named(m));
  std::this_thread::sleep_for(400ms);
  // Pauses of 10, 20, 40, 40, … ms: about a dozen tries, where a spinning writer makes thousands.
  EXPECT_LT(db.Attempts(), 30);
  EXPECT_GE(db.Attempts(), 3);
  EXPECT_EQ(store.Counters().backlog, 5u);
  const auto failures = logger.recorder->Lines("Unable to put event to database");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].fields.at("error_type"), "database error");
  EXPECT_EQ(failures[0].fields.at("error_message"), "down");
  EXPECT_EQ(failures[0].fields.at("type"), "alarm");

  db.SetUp(true);
  ASSERT_TRUE(Eventually([&] { return db.Stored().size() == 5; }));
  EXPECT_EQ(db.Stored(), Numbered("e", 5));
  const auto c = store.Counters();
  EXPECT_EQ(c.stored, 5u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(c.backlog, 0u);
  EXPECT_EQ(c.failures, static_cast<std::uint64_t>(failures.size()));
  EXPECT_EQ(logger.recorder->CountStartingWith("Event backlog full"), 0u);
}

TEST(EventStoreTest, AWriteThatFailsMidwayKeepsTheRestInOrder) {
  TestLogger logger;
  Database db;
  db.SetUp(true, 2);
  EventStore store(db.Writer(), logger.log, Fast(100));
  for (const auto& m : Numbered("e", 5)) store.Add(Named(m));
  ASSERT_TRUE(Eventually([&] { return store.Counters().failures >= 1; }));
  EXPECT_EQ(db.Stored(), Numbered("e", 2));
  db.SetUp(true);
  ASSERT_TRUE(Eventually([&] { return db.Stored().size() == 5; }));
  EXPECT_EQ(db.Stored(), Numbered("e", 5));
  EXPECT_EQ(store.Counters().stored, 5u);

  // Every try after a failure may meet rows the failed one committed; the
  // first write after a success meets none.
  store.Add(Named("e5"));
  ASSERT_TRUE(Eventually([&] { return db.Stored().size() == 6; }));
  using enum types::model::EventWrite;
  const auto writes = db.Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front(), kNew);
  for (std::size_t i = 1; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], kMaybeStored) << i;
  EXPECT_EQ(writes.back(), kNew);
}

TEST(EventStoreTest, FullBacklogDropsTheOldestWithOneCountingLine) {
  TestLogger logger;
  Database db;
  EventStore store(db.Writer(), logger.log, Fast(3));
  store.Add(Named("e0"));
  ASSERT_TRUE(Eventually([&] { return db.Attempts() >= 1; }));
  for (int i = 1; i < 10; ++i) store.Add(Named("e" + std::to_string(i)));
  // e0, the one being retried, is the oldest and goes too once it fails again.
  ASSERT_TRUE(Eventually([&] { return store.Counters().lost == 7; }));

  db.SetUp(true);
  ASSERT_TRUE(Eventually([&] { return db.Stored().size() == 3; }));
  EXPECT_EQ(db.Stored(), (std::vector<std::string>{"e7", "e8", "e9"}));
  std::vector<Line> drops;
  ASSERT_TRUE(Eventually([&] {
    drops.clear();
    for (const auto& l :
         logger.recorder->Lines("Event backlog full: 7 oldest events were not stored")) {
      drops.push_back(l);
    }
    return !drops.empty();
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logger.recorder->CountStartingWith("Event backlog full"), 1u);
  EXPECT_EQ(drops[0].level, logging::Level::kError);
  EXPECT_EQ(drops[0].fields.at("dropped"), 7);
  EXPECT_EQ(store.Counters().lost, 7u);
}

}  // namespace
}  // namespace velmor::events::detail
