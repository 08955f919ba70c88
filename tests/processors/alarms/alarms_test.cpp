// The alarm list without a database: which events raise and clear which
// points, acknowledgement up to the newest event seen, shelving and expiry,
// and what goes to the journal and the live streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "events/bus_fixture.h"
#include "events/log_consumer.h"
#include "processors/alarms/alarms.h"
#include "processors/alarms/notice.h"
#include "types/event_type.h"

namespace velmor::processors::alarms {
namespace {

using namespace std::chrono_literals;
using types::AlarmPoint;

// Base time for every test event. Acknowledgement cut-offs such as kT0.Add(1s) therefore match
// event times exactly.
const util::Time kT0 = *util::ParseTime("2026-03-01T10:00:00Z");

// Builds an event at kT0 plus the given offset. In these tests device 0 with port 0 carries
// circle-wide events, and port 0 on its own carries device-wide ones.
types::Event Ev(std::string_view type, std::string_view message, std::uint8_t device,
                std::uint8_t port, util::Duration at, std::string circle = "ring") {
  types::Event e;
  e.Type = type;
  e.Message = std::string(message);
  e.CircleID = std::move(circle);
  e.DeviceID = device;
  e.PortID = port;
  e.Time = kT0.Add(at);
  return e;
}

// What the list announced.
struct Outbox {
  // Guards both vectors, because the expiry watcher can call the outlets from its own thread;
  // TheWatcherEndsShelvesByItself reads them under this lock.
  std::mutex mu;
  std::vector<std::shared_ptr<const Notice>> notices;
  std::vector<types::UsersLogEntry> journal;

  // Both callbacks capture this, so the Outbox must outlive the Alarms given these outlets. Each
  // test declares out before list, which destroys the list first.
  Outlets Make() {
    return {.notify =
                [this](types::EventsPtr item) {
                  std::lock_guard lock(mu);
                  // The tests read each announced item back as a Notice; an item of any other type
                  // is stored here as null.
                  notices.push_back(std::dynamic_pointer_cast<const Notice>(item));
                },
            .journal =
                [this](types::UsersLogEntry e) {
                  std::lock_guard lock(mu);
                  journal.push_back(std::move(e));
                }};
  }
};

// Reduces alarms to their points in List() order, so a whole list compares in a single EXPECT_EQ.
std::vector<AlarmPoint> Points(const std::vector<types::Alarm>& list) {
  std::vector<AlarmPoint> out;
  for (const auto& a : list) out.push_back(a.Point);
  return out;
}

// Each case feeds a fresh list its events, then checks the listed points and how many stay active.
// A cleared alarm stays listed but inactive. The message text of a "normal state" event decides
// what it clears: "after fault" leaves a port alarm active, and a circle reconnect ends only the
// circle's own loss, so device 3 stays active.
TEST(AlarmList, EventsRaiseAndClearTheirPoints) {
  struct Case {
    std::string name;
    std::vector<types::Event> events;
    std::vector<AlarmPoint> listed;  // newest activation first
    std::size_t active;
  };
  const AlarmPoint port_alarm{"ring", 5, 2, "alarm"};
  const Case cases[] = {
      {"port alarm", {Ev("alarm", "Alarm state", 5, 2, 1s)}, {port_alarm}, 1},
      {"cleared: listed until acknowledged",
       {Ev("alarm", "Alarm state", 5, 2, 1s),
        Ev("normal state", "Normal state after alarm", 5, 2, 2s)},
       {port_alarm},
       0},
      {"the normal state of another condition clears nothing",
       {Ev("alarm", "Alarm state", 5, 2, 1s),
        Ev("normal state", "Normal state after fault", 5, 2, 2s)},
       {port_alarm},
       1},
      {"each port and condition is its own point",
       {Ev("alarm", "Alarm state", 5, 2, 1s), Ev("alarm", "Alarm state", 5, 1, 2s),
        Ev("fault", "Fault state", 5, 2, 3s), Ev("cable break", "Cable break state", 5, 2, 4s),
        Ev("cable short circuit", "Cable short circuit state", 5, 2, 5s)},
       {{"ring", 5, 2, "cable short circuit"},
        {"ring", 5, 2, "cable break"},
        {"ring", 5, 2, "fault"},
        {"ring", 5, 1, "alarm"},
        port_alarm},
       5},
      {"block opening belongs to the device",
       {Ev("block opening", "Block opening state", 7, 0, 1s),
        Ev("normal state", "Normal state after block opening", 7, 0, 2s)},
       {{"ring", 7, 0, "block opening"}},
       0},
      {"device missing, then found",
       {Ev("device missing", "Unable to update device status", 9, 0, 1s),
        Ev("device found", "Device found", 9, 0, 2s)},
       {{"ring", 9, 0, "device missing"}},
       0},
      {"the whole circle lost, then active again",
       {Ev("device missing", "Unable to update circle", 0, 0, 1s),
        Ev("normal state", "Circle now active again", 0, 0, 2s)},
       {{"ring", 0, 0, "device missing"}},
       0},
      {"a reconnected circle ends its loss, not a device's",
       {Ev("device missing", "Unable to update circle", 0, 0, 1s),
        Ev("device missing", "Unable to update device status", 3, 0, 2s),
        Ev("normal state", "Circle reconnect successful", 0, 0, 3s)},
       {{"ring", 3, 0, "device missing"}, {"ring", 0, 0, "device missing"}},
       1},
      {"circle broken, then restored",
       {Ev("circle broken", "Circle is broken", 0, 0, 1s),
        Ev("broken circle restored", "Broken circle restored", 0, 0, 2s)},
       {{"ring", 0, 0, "circle broken"}},
       0},
      {"events that raise nothing",
       {Ev("remote control", "remote control starts", 5, 0, 1s),
        Ev("activate/deactivate", "disable device", 5, 0, 2s),
        Ev("normal state", "Normal state after alarm", 5, 2, 3s),
        Ev("device found", "Found new device", 6, 0, 4s)},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox out;
    // A null model is passed; these cases check only the in-memory list and the outlets.
    Alarms list(nullptr, out.Make());
    for (const auto& e : c.events) list.OnEvent(e);
    const auto listed = list.List();
    EXPECT_EQ(Points(listed), c.listed);
    EXPECT_EQ(std::ranges::count_if(listed, [](const auto& a) { return a.State.Active; }),
              static_cast<std::ptrdiff_t>(c.active));
    // Changes by events are no operator actions.
    EXPECT_TRUE(out.notices.empty());
    EXPECT_TRUE(out.journal.empty());
  }
}

// The cut-off is the time of the first event, kT0+1s. The fault at kT0+2s is newer than what the
// operator saw, so acknowledge-all must skip it.
TEST(AlarmList, AckAllStopsAtTheNewestEventSeen) {
  Outbox out;
  Alarms list(nullptr, out.Make());
  list.OnEvent(Ev("alarm", "Alarm state", 5, 1, 1s));
  list.OnEvent(Ev("fault", "Fault state", 6, 1, 2s));
  // The page showed the first event only; the second came while the
  // operator pressed "acknowledge all".
  const auto done =
      list.Acknowledge({.all = true, .up_to = kT0.Add(1s), .comment = "checked", .user = "anna"});
  // Acknowledge returns only the points it changed, here the alarm alone.
  ASSERT_EQ(Points(done), (std::vector<AlarmPoint>{{"ring", 5, 1, "alarm"}}));
  const auto now = util::Time::Now();
  EXPECT_EQ(list.Unacknowledged(now), 1u);
  const auto listed = list.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].State.Acknowledged);  // the fault, newest first
  EXPECT_TRUE(listed[1].State.Acknowledged);
  EXPECT_EQ(listed[1].State.AcknowledgedBy, "anna");
  EXPECT_EQ(listed[1].State.Comment, "checked");

  // The journal records the acknowledgement with its user, circle and device. One notice carries
  // the same user and the changed alarms, each now marked acknowledged.
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0].Action, types::kActionAlarmAcknowledge);
  EXPECT_EQ(out.journal[0].UserName, "anna");
  EXPECT_EQ(out.journal[0].CircleID, "ring");
  EXPECT_EQ(out.journal[0].DeviceID, 5);
  ASSERT_EQ(out.notices.size(), 1u);
  const auto message = out.notices[0]->JSON();
  EXPECT_EQ(message["kind"], "alarm");
  EXPECT_EQ(message["action"], "acknowledged");
  EXPECT_EQ(message["user"], "anna");
  ASSERT_EQ(message["alarms"].size(), 1u);
  EXPECT_EQ(message["alarms"][0]["kind"], "alarm");
  EXPECT_EQ(message["alarms"][0]["acknowledged"], true);

  // Acknowledging again, with nothing left up to that time, announces nothing.
  EXPECT_TRUE(list.Acknowledge({.all = true, .up_to = kT0.Add(1s), .user = "anna"}).empty());
  // The repeated call changed nothing, so neither outlet grew.
  EXPECT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.notices.size(), 1u);
}

// A deleted circle or device is never polled again: without this its
// active alarms would stay listed for good, acknowledged or not.
TEST(AlarmList, RemovingACircleOrDeviceClearsOnlyItsAlarms) {
  // Six events on two circles. "north" repeats device 5 port 2 of ring, so removal must match the
  // circle as well as the device.
  const std::vector<types::Event> events = {
      Ev("alarm", "Alarm state", 5, 2, 1s),
      Ev("device missing", "Unable to update device status", 5, 0, 2s),
      Ev("alarm", "Alarm state", 6, 1, 3s),
      Ev("circle broken", "Circle is broken", 0, 0, 4s),
      Ev("device missing", "Unable to update circle", 0, 0, 5s),
      Ev("alarm", "Alarm state", 5, 2, 6s, "north"),
  };
  struct Case {
    std::string name;
    std::function<bool(const AlarmPoint&)> removed;
    std::vector<AlarmPoint> cleared;  // in the list's point order
  };
  // Removing device 5 of ring clears its port and device points but not north's. Removing the
  // circle also clears its circle-level points on device 0. Device 9 has no alarms, so nothing
  // changes.
  const Case cases[] = {
      {"device 5 of ring",
       [](const AlarmPoint& p) { return OfDevice(p, "ring", 5); },
       {{"ring", 5, 0, "device missing"}, {"ring", 5, 2, "alarm"}}},
      {"circle ring",
       [](const AlarmPoint& p) { return OfCircle(p, "ring"); },
       {{"ring", 0, 0, "circle broken"},
        {"ring", 0, 0, "device missing"},
        {"ring", 5, 0, "device missing"},
        {"ring", 5, 2, "alarm"},
        {"ring", 6, 1, "alarm"}}},
      {"a device without alarms", [](const AlarmPoint& p) { return OfDevice(p, "ring", 9); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox out;
    Alarms list(nullptr, out.Make());
    for (const auto& e : events) list.OnEvent(e);
    // ClearRemoved marks every matching active alarm inactive at the given time and returns the
    // alarms it cleared.
    EXPECT_EQ(Points(list.ClearRemoved(c.removed, kT0.Add(10s))), c.cleared);
    // Every alarm stays listed, cleared or not, until acknowledged.
    const auto listed = list.List();
    EXPECT_EQ(listed.size(), events.size());
    for (const auto& a : listed) {
      // An alarm stays active exactly when it is not among the cleared points.
      EXPECT_EQ(a.State.Active, std::ranges::find(c.cleared, a.Point) == c.cleared.end())
          << a.Point.JSON();
    }
    // The pages learn it; nobody acted, so the journal does not.
    EXPECT_TRUE(out.journal.empty());
    if (c.cleared.empty()) {
      EXPECT_TRUE(out.notices.empty());
      continue;
    }
    // All cleared points go out together in a single notice.
    ASSERT_EQ(out.notices.size(), 1u);
    const auto message = out.notices[0]->JSON();
    EXPECT_EQ(message["action"], "cleared: removed from the scheme");
    EXPECT_EQ(message["alarms"].size(), c.cleared.size());
  }
}

// The shelf is set before the alarm arrives. The alarm is listed and marked shelved, but
// Unacknowledged leaves it out and acknowledge-all passes over it; only naming the point
// acknowledges it.
TEST(AlarmList, ShelvedAlarmsAreHeldBackAndAcknowledgedOnlyByName) {
  Outbox out;
  Alarms list(nullptr, out.Make());
  const AlarmPoint noisy{"ring", 5, 1, "alarm"};
  const auto now = util::Time::Now();
  list.Shelve(noisy, now.Add(1h), "detector under repair", "boris");
  list.OnEvent(Ev("alarm", "Alarm state", 5, 1, 1s));
  // Stored and listed, shown as shelved, but no unacknowledged alarm.
  ASSERT_EQ(list.List().size(), 1u);
  EXPECT_TRUE(list.List()[0].JSON(now)["shelved"].get<bool>());
  EXPECT_EQ(list.Unacknowledged(now), 0u);
  EXPECT_TRUE(list.Acknowledge({.all = true, .up_to = now, .user = "anna"}).empty());
  EXPECT_EQ(list.Acknowledge({.points = {noisy}, .up_to = now, .user = "anna"}).size(), 1u);

  // The journal holds the shelve and then the named acknowledgement. The shelve details carry the
  // reason text.
  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_EQ(out.journal[0].Action, types::kActionAlarmShelve);
  EXPECT_EQ(out.journal[0].UserName, "boris");
  // Details is copied into a string so it can be searched.
  const std::string details(out.journal[0].Details.begin(), out.journal[0].Details.end());
  EXPECT_NE(details.find("detector under repair"), std::string::npos) << details;

  // Unshelve returns true only for a point that is shelved at that moment. The repeated call and
  // the unknown point both return false.
  ASSERT_TRUE(list.Unshelve(noisy, "boris"));
  EXPECT_FALSE(list.Unshelve(noisy, "boris")) << "not shelved any more";
  EXPECT_FALSE(list.Unshelve({"ring", 9, 1, "alarm"}, "boris")) << "unknown point";
  // The third and last notice is the unshelve.
  ASSERT_EQ(out.notices.size(), 3u);
  EXPECT_EQ(out.notices[2]->JSON()["action"], "unshelved");
}

TEST(AlarmList, ExpiredShelfRaisesTheHeldBackAlarm) {
  Outbox out;
  Alarms list(nullptr, out.Make());
  const AlarmPoint point{"ring", 5, 1, "fault"};
  const auto now = util::Time::Now();
  list.Shelve(point, now.Add(10min), "works", "boris");
  list.OnEvent(Ev("fault", "Fault state", 5, 1, 1s));
  // At 9 minutes the fault is still held back. At exactly 10 minutes the shelf ends, so its end
  // time is inclusive and the fault counts again, with ShelvedUntil reset to zero.
  list.ExpireShelves(now.Add(9min));
  EXPECT_EQ(list.Unacknowledged(now.Add(9min)), 0u);
  list.ExpireShelves(now.Add(10min));
  EXPECT_EQ(list.Unacknowledged(now.Add(10min)), 1u);
  EXPECT_TRUE(list.List()[0].State.ShelvedUntil.IsZero());

  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_EQ(out.journal[1].Action, types::kActionAlarmShelveExpired);
  EXPECT_EQ(out.journal[1].UserName, "boris") << "the expiry is journaled for who shelved";
  EXPECT_EQ(out.journal[1].CircleID, "ring");
  ASSERT_EQ(out.notices.size(), 2u);
  EXPECT_EQ(out.notices[1]->JSON()["action"], "shelve expired");
  // Once.
  list.ExpireShelves(now.Add(11min));
  EXPECT_EQ(out.journal.size(), 2u);
}

TEST(AlarmList, TheWatcherEndsShelvesByItself) {
  Outbox out;
  // The watcher checks every 20 ms, and the shelf ends 300 ms from now. The loop polls until the
  // alarm counts, with a 20 s limit so a watcher that never acts fails the test instead of hanging
  // it.
  Alarms list(nullptr, out.Make(), {.expiry_check = 20ms});
  list.Start();
  const AlarmPoint point{"ring", 5, 1, "alarm"};
  list.Shelve(point, util::Time::Now().Add(300ms), "short", "boris");
  list.OnEvent(Ev("alarm", "Alarm state", 5, 1, 1s));
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (list.Unacknowledged(util::Time::Now()) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(list.Unacknowledged(util::Time::Now()), 1u);
  // The watcher's own pass: journaled and announced like any expiry.
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Waits separately for the watcher's second notice, reading under out.mu because the watcher
  // thread appends to it.
  for (;;) {
    {
      std::lock_guard lock(out.mu);
      if (out.notices.size() == 2 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The lock is kept for the final checks as well.
  std::lock_guard lock(out.mu);
  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_EQ(out.journal[1].Action, types::kActionAlarmShelveExpired);
}

// The system log keeps warnings for conditions: an acknowledgement is no alarm.
TEST(AlarmList, NoticesAreLoggedAtInfoLevel) {
  // Passes the notice through the log consumer's formatter. The line found by its message must be
  // at info level and carry the user field.
  events::testing::TestLogger logger;
  const Notice notice(kNoticeAcknowledged, "anna", util::Time::Now(),
                      {types::Alarm{.Point = {"ring", 5, 1, "alarm"}}});
  events::detail::LogEvent(logger.log, notice);
  const auto lines = logger.recorder->Lines("Alarms acknowledged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].fields.at("user"), "anna");
}

}  // namespace
}  // namespace velmor::processors::alarms
