// The bus without a database: the writer of events is a recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "bus_fixture.h"
#include "events/bus.h"
#include "events/log_consumer.h"
#include "types/log_entry.h"

namespace velmor::events {
namespace {

using namespace testing;
using types::Consumer;

// Events the store was given, in order.
class StoredEvents {
 public:
  detail::PutEventsFunc Writer() {
    return [this](std::span<const detail::EventPtr> events, types::model::EventWrite) {
      std::lock_guard lock(mu_);
      for (const auto& e : events) messages_.push_back(e->Message);
      return types::model::Partial<std::size_t>{events.size(), {}};
    };
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

class BusTest : public ::testing::Test {
 protected:
  BusOptions Options(util::Duration slot) {
    BusOptions o;
    o.slot = slot;
    return o;
  }
  TestLogger logger;
  SmallScheme scheme;
  StoredEvents stored;
};

TEST_F(BusTest, LoggerConsumerPicksTheLevelByKind) {
  struct Case {
    const char* type;
    logging::Level level;
    const char* line;
  };
  const Case cases[] = {
      {"alarm", logging::Level::kWarn, "Alarm state"},
      {"fault", logging::Level::kWarn, "Fault state"},
      {"cable break", logging::Level::kWarn, "Cable break"},
      {"device missing", logging::Level::kWarn, "Device missing"},
      {"cable short circuit", logging::Level::kWarn, "Cable short circuit"},
      {"device found", logging::Level::kInfo, "Device found"},
      {"normal state", logging::Level::kInfo, "Normal state"},
      {"error", logging::Level::kError, "Circle error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    detail::LogEvent(
        logger.log,
        *scheme.Event(c.type, c.line == std::string("Circle error") ? "port 1: no reply" : c.line));
    const auto lines = logger.recorder->Lines(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].fields.at("type"), c.type);
    EXPECT_EQ(lines[0].fields.at("circle_id"), "c");
    EXPECT_EQ(lines[0].fields.at("device_id"), 9);
    if (c.level == logging::Level::kError) {
      EXPECT_EQ(lines[0].fields.at("error"), "port 1: no reply");
    }
  }
}

TEST_F(BusTest, AlarmReachesTheStoreTheLogAndTheLogViewersComplete) {
  Bus bus(logger.log, Options(1s));
  auto viewer = std::make_shared<Consumer>("logs_1");
  Reader lines(viewer);
  bus.AddLogConsumer(viewer);
  auto front = std::make_shared<Consumer>("event_front_1");
  Reader events(front);
  bus.AddEventConsumer(front);
  bus.Start(stored.Writer());

  auto alarm = scheme.Event("alarm", "Alarm state");
  bus.Publish(alarm);

  ASSERT_TRUE(Eventually([&] { return events.Count() == 1; }));
  const auto& got = dynamic_cast<const types::Event&>(*events.Got()[0]);
  // Completed from its references before anyone saw it; the publisher's event untouched.
  EXPECT_EQ(got.DeviceDescription, "Door");
  EXPECT_EQ(got.DeviceTag, "hall");
  EXPECT_EQ(got.DeviceType, "Velmor-S2");
  EXPECT_EQ(alarm->DeviceDescription, "");
  ASSERT_TRUE(Eventually([&] { return stored.Messages().size() == 1; }));

  // The "logger" consumer writes it at warning level, and that line reaches the log viewer.
  ASSERT_TRUE(Eventually([&] { return !logger.recorder->Lines("Alarm state").empty(); }));
  EXPECT_EQ(logger.recorder->Lines("Alarm state")[0].level, logging::Level::kWarn);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& item : lines.Got()) {
      const auto* line = dynamic_cast<const types::LogEntry*>(item.get());
      if (line && line->Message == "Alarm state" && line->Level == "warning") return true;
    }
    return false;
  }));
  // Deliveries to the event consumers, the logger first, are logged at debug level.
  ASSERT_TRUE(
      Eventually([&] { return logger.recorder->Lines("Event publish for consumer").size() == 2; }));
  EXPECT_EQ(bus.Stats().events_stored, 1u);
}

// The observer (the alarm list) sees each event complete before any stream
// does, so a page that re-reads on an event finds it counted; a notice goes
// to the streams and is not stored.
TEST_F(BusTest, ObserverSeesEventsBeforeConsumersAndNoticesAreNotStored) {
  Bus bus(logger.log, Options(1s));
  auto front = std::make_shared<Consumer>("event_front_1");
  std::mutex mu;
  std::vector<std::string> observed;  // device tag, then whether a consumer had it
  Reader events(front);
  bus.AddEventConsumer(front);
  bus.Start(stored.Writer(), [&](const types::Event& e) {
    std::lock_guard lock(mu);
    observed.push_back(e.DeviceTag);
    observed.push_back(events.Count() == 0 ? "before" : "after");
  });

  bus.Publish(scheme.Event("alarm", "Alarm state"));
  ASSERT_TRUE(Eventually([&] { return events.Count() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(observed, (std::vector<std::string>{"hall", "before"}));
  }

  bus.Notify(std::make_shared<types::LogEntry>());
  ASSERT_TRUE(Eventually([&] { return events.Count() == 2; }));
  ASSERT_TRUE(Eventually([&] { return stored.Messages().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored.Messages().size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(observed.size(), 2u) << "a notice is no event";
}

TEST_F(BusTest, ConsumerNotReadingMissesItemsWithoutSlowingOthersOrTheStore) {
  constexpr int kEvents = 10;
  Bus bus(logger.log, Options(500ms));
  auto stuck = std::make_shared<Consumer>("event_front_stuck");
  auto reading = std::make_shared<Consumer>("event_front_reading");
  bus.AddEventConsumer(stuck);  // ahead of the reading one
  Reader reader(reading);
  bus.AddEventConsumer(reading);
  bus.Start(stored.Writer());

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) bus.Publish(scheme.Event("alarm", "e" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return reader.Count() == kEvents; }));
  // Waiting 500 ms per event for the stuck consumer would take 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(reader.Messages(), Numbered("e", kEvents));
  ASSERT_TRUE(Eventually([&] { return stored.Messages().size() == kEvents; }));
  EXPECT_EQ(stored.Messages(), Numbered("e", kEvents));

  // Its slots have passed: the stuck consumer gets none of them when it reads later.
  ASSERT_TRUE(Eventually([&] { return bus.Stats().consumer_misses == kEvents; }));
  Reader late(stuck);
  bus.Publish(scheme.Event("alarm", "later"));
  ASSERT_TRUE(Eventually([&] { return late.Count() == 1; }));
  EXPECT_EQ(late.Messages(), std::vector<std::string>{"later"});
}

TEST_F(BusTest, RemovingAConsumerTwiceKeepsTheOthers) {
  Bus bus(logger.log, Options(1s));
  bus.Start(stored.Writer());
  auto gone = std::make_shared<Consumer>("event_front_gone");
  auto kept = std::make_shared<Consumer>("event_front_kept");
  auto never_added = std::make_shared<Consumer>("event_front_never");
  Reader gone_reader(gone), kept_reader(kept);
  bus.AddEventConsumer(gone);
  bus.AddEventConsumer(kept);

  bus.DelEventConsumer(gone);
  bus.DelEventConsumer(gone);
  bus.DelEventConsumer(never_added);
  bus.DelLogConsumer(kept);  // not a log consumer: the event list keeps it

  bus.Publish(scheme.Event("device found", "Device found"));
  ASSERT_TRUE(Eventually([&] { return kept_reader.Count() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !logger.recorder->Lines("Device found").empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gone_reader.Count(), 0u);
}

TEST_F(BusTest, ItemsPublishedBeforeStartWaitInTheQueueUntilItIsFull) {
  BusOptions o = Options(100ms);
  o.queue = 3;
  Bus bus(logger.log, o);
  for (int i = 0; i < 4; ++i) bus.Publish(scheme.Event("device found", "e" + std::to_string(i)));
  bus.PublishInBackground(scheme.Event("device found", "e4"));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().handovers_dropped == 2; }));
  // The count goes up just before the line is written, on the publishing thread.
  EXPECT_TRUE(Eventually(
      [&] { return logger.recorder->Lines("Unable to add event by timeout").size() == 2u; }));

  bus.Start(stored.Writer());
  ASSERT_TRUE(Eventually([&] { return stored.Messages().size() == 3; }));
  EXPECT_EQ(stored.Messages(), Numbered("e", 3));
  bus.PublishInBackground(scheme.Event("device found", "e5"));
  ASSERT_TRUE(Eventually([&] { return stored.Messages().size() == 4; }));
  EXPECT_EQ(stored.Messages().back(), "e5");
}

TEST_F(BusTest, LogLinesReachEveryLogConsumerAndNoEventConsumer) {
  Bus bus(logger.log, Options(1s));
  bus.Start(stored.Writer());
  auto viewer = std::make_shared<Consumer>("logs_a");
  auto front = std::make_shared<Consumer>("event_front_a");
  Reader viewer_reader(viewer), front_reader(front);
  bus.AddLogConsumer(viewer);
  bus.AddEventConsumer(front);

  logger.log.WithField("circle_id", "c").Info("Circle connected");
  ASSERT_TRUE(Eventually([&] { return viewer_reader.Count() >= 1; }));
  const auto& line = dynamic_cast<const types::LogEntry&>(*viewer_reader.Got()[0]);
  EXPECT_EQ(line.Message, "Circle connected");
  EXPECT_EQ(line.Level, "info");
  EXPECT_NE(line.FullMessage.find("circle_id=c"), std::string::npos) << line.FullMessage;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(front_reader.Count(), 0u);
  EXPECT_TRUE(stored.Messages().empty());
}

// At stop: what could not be stored is counted, logged once and in the metric.
TEST_F(BusTest, DrainAtStopCountsTheEventsItCouldNotStore) {
  struct Case {
    const char* name;
    util::Duration bound;
    std::optional<util::Duration> database_back_after;  // down all along when empty
    std::size_t left;
  };
  const Case cases[] = {
      {"database down", 300ms, std::nullopt, 8},
      // Counted wherever they are at once: the queue, the background lane or the store.
      {"no time at all", 0ms, std::nullopt, 8},
      {"database back during the drain", 20s, 100ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogger log;
    std::atomic<bool> up{false};
    StoredEvents database;
    const auto writer = database.Writer();
    BusOptions o = Options(1s);
    o.store.first_pause = 10ms;
    o.store.last_pause = 20ms;
    Bus bus(log.log, o);
    // Published before the start, so that some still wait in the queue when the drain begins.
    for (int i = 0; i < 5; ++i) bus.Publish(scheme.Event("alarm", "e" + std::to_string(i)));
    for (int i = 5; i < 8; ++i) {
      bus.PublishInBackground(scheme.Event("alarm", "e" + std::to_string(i)));
    }
    bus.Start([&](std::span<const detail::EventPtr> events, types::model::EventWrite write) {
      if (!up.load()) {
        return types::model::Partial<std::size_t>{
            0, verrors::VelmorError::New().Type(verrors::kDatabaseError).Message("down")};
      }
      return writer(events, write);
    });
    std::jthread back;
    if (c.database_back_after) {
      back = std::jthread([&, after = *c.database_back_after] {
        std::this_thread::sleep_for(after);
        up = true;
      });
    }

    EXPECT_EQ(bus.Drain(c.bound), c.left);
    const std::string message = c.left ? util::Sprintf("Events not stored at stop: %d", c.left)
                                       : "Every event stored at stop";
    const auto lines = log.recorder->Lines(message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.left ? logging::Level::kError : logging::Level::kInfo);
    EXPECT_EQ(lines[0].fields.at("count"), c.left);
    EXPECT_EQ(bus.Stats().events_lost, c.left);
    EXPECT_EQ(database.Messages().size(), 8 - c.left);

    // Once only: a second stop neither waits nor counts again, and nothing more is stored.
    EXPECT_EQ(bus.Drain(20s), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.recorder->CountStartingWith("Events not stored") +
                  log.recorder->CountStartingWith("Every event stored"),
              1u);
    EXPECT_EQ(bus.Stats().events_lost, c.left);
    EXPECT_EQ(database.Messages().size(), 8 - c.left);
  }
}

// A flood of main-log lines against a log-line queue of a few places: the
// writers never wait for room (lines that do not fit are dropped and counted),
// another worker's line gets through meanwhile, and the bus still carries
// lines to the viewers once the flood is over.
TEST_F(BusTest, LogFloodDropsLinesInsteadOfHoldingWriters) {
  BusOptions options = Options(1s);
  options.log_lines = 4;
  Bus bus(logger.log, options);
  bus.Start(stored.Writer());
  auto viewer = std::make_shared<Consumer>("logs_a");
  Reader viewer_reader(viewer);
  bus.AddLogConsumer(viewer);

  constexpr int kThreads = 8, kLines = 2000;
  auto flood = std::async(std::launch::async, [&] {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kLines; ++i) logger.log.Debug("Auth token not found");
      });
    }
  });
  auto probe = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) logger.log.WithField("device_addr", i).Debug("status polled");
  });
  ASSERT_EQ(probe.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(flood.wait_for(60s), std::future_status::ready);
  EXPECT_LE(bus.Stats().log_lines_dropped, std::uint64_t{kThreads * kLines + 50});

  // Written until one gets through: the queue may still be full for a moment.
  EXPECT_TRUE(Eventually([&] {
    logger.log.Info("after the flood");
    const auto messages = viewer_reader.Messages();
    return std::ranges::any_of(messages, [](const std::string& m) {
      return m.find("after the flood") != std::string::npos;
    });
  }));
}

}  // namespace
}  // namespace velmor::events
