// Supervision under a real site's conditions: the stored default port time-out
// of 1 s and a 2 s status period, silent devices beside answering ones, long
// discovery passes, 40 devices, a converter that goes away. Each case asserts
// what an operator relies on: no answering device is reported missing, no
// intact ring is declared broken, and every alarm is stored exactly once,
// detected within the period plus one port time-out plus 200 ms.
#include <cstdio>
#include <set>

#include "processors/circles/fallback/fallback.h"
#include "runtime_fixture.h"

namespace velmor::e2e {
namespace {

using Json = util::Json;
using sim::testing::SimProcess;

constexpr auto kSiteTimeout = 1s;
constexpr auto kSitePeriod = 2s;
constexpr auto kAlarmBound = kSitePeriod + kSiteTimeout + 200ms;

class SiteTest : public RuntimeTest {
 protected:
  static std::vector<std::string> Ring(int devices) {
    std::vector<std::string> out;
    for (int a = 1; a <= devices; ++a) out.push_back(std::to_string(a) + ":S1");
    return out;
  }

  // A ring stored as an operator would have it, at the site's time-outs, not
  // started yet.
  std::shared_ptr<types::Circle> SiteCircle(const std::string& id, const SimProcess& sim,
                                            int stored) {
    auto circle = StoreCircle(id, sim, stored, true, kSiteTimeout);
    circle->SetStatusUpdatePeriod(kSitePeriod);
    circle->SetRestoreBrokenPeriod(60s);
    return circle;
  }

  // Raises and clears an alarm: each change is stored once, and detected
  // (the event's own time) within the bound.
  void AlarmRoundTrip(SimProcess& sim, const std::string& id, int addr) {
    SCOPED_TRACE("alarm on " + std::to_string(addr));
    const struct {
      int value;
      StoredMatch match;
    } steps[] = {{1, {"alarm", "Alarm state", addr}},
                 {0, {"normal state", "Normal state after alarm", addr}}};
    for (const auto& step : steps) {
      const auto before = Stored(step.match, id).size();
      const auto set_at = util::Time::Now();
      ASSERT_TRUE(Ok(
          sim.Control({{"cmd", "status"}, {"addr", addr}, {"values", Json::array({step.value})}})));
      ASSERT_EQ(WaitStored(step.match, id, before + 1, 30s), before + 1);
      const auto event = Stored(step.match, id).back();
      const auto latency = event->Time.Point() - set_at.Point();
      std::printf("%s on %d detected after %lld ms\n", step.match.type.c_str(), addr,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
      EXPECT_LE(latency, kAlarmBound);
      std::this_thread::sleep_for(2 * kSitePeriod);  // later polls add nothing
      EXPECT_EQ(Stored(step.match, id).size(), before + 1);
    }
  }

  // Events of `type` stored for the circle, by device address (0: the circle).
  std::multiset<int> StoredOf(const std::string& type, const std::string& id) {
    std::multiset<int> out;
    auto rows = model->GetEvents(processors::scheme::Get().get(), started_,
                                 util::Time::Now().Add(std::chrono::hours(1)));
    for (const auto& e : rows.value) {
      if (e->Type.String() == type && e->CircleID == id) out.insert(e->DeviceID);
    }
    return out;
  }

  void ExpectSupervised(const std::string& id, const std::vector<int>& answering) {
    const auto missing = StoredOf("device missing", id);
    for (const int a : answering) EXPECT_EQ(missing.count(a), 0u) << "device " << a << " missing";
    EXPECT_TRUE(StoredOf("circle broken", id).empty()) << "intact ring declared broken";
  }
};

// Silent devices cost the line their retries once, then one try now and then:
// the answering devices keep their rhythm, and the ring check is not fooled.
TEST_F(SiteTest, SilentDevicesBesideAnsweringOnes) {
  struct Case {
    const char* id;
    std::vector<int> silent, answering, alarms;
  };
  const Case cases[] = {{"mid", {2, 3}, {1, 4, 5, 6}, {4, 6}},
                        {"end", {5, 6}, {1, 2, 3, 4}, {4, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto sim = StartSim(Ring(6));
    auto circle = StartCircle(SiteCircle(c.id, *sim, 6), 6);
    ASSERT_EQ(circle->GetDevices().size(), 6u);
    for (const int a : c.silent) {
      ASSERT_TRUE(Ok(sim->Control({{"cmd", "silence"}, {"addr", a}, {"on", true}})));
    }
    for (const int a : c.silent) {
      EXPECT_EQ(WaitStored({"device missing", "Unable to update device status", a}, c.id, 1, 40s),
                1u);
    }
    for (const int a : c.alarms) AlarmRoundTrip(*sim, c.id, a);
    ExpectSupervised(c.id, c.answering);
    // A silent device that answers again is found.
    ASSERT_TRUE(Ok(sim->Control({{"cmd", "silence"}, {"addr", c.silent[0]}, {"on", false}})));
    EXPECT_EQ(WaitStored({"device found", "Device found", c.silent[0]}, c.id, 1, 40s), 1u);
    circle->Close();
  }
}

// A pass over the whole address range shares the line with the polls: the
// answering devices stay supervised while it runs, and one pass runs at a time.
TEST_F(SiteTest, FullDiscoveryPassDuringAlarms) {
  auto sim = StartSim(Ring(6));
  auto circle = StartCircle(SiteCircle("pass", *sim, 6), 6);
  ASSERT_TRUE(processors::circles::AsyncUpdate(circle, 1, 254));
  EXPECT_FALSE(processors::circles::AsyncUpdate(circle, 1, 254));  // refused after a short wait
  for (const int a : {2, 6}) AlarmRoundTrip(*sim, "pass", a);
  EXPECT_TRUE(circle->IsFindDevicesProgress());
  EXPECT_TRUE(circle->GetStatus().String().starts_with("devices finding"))
      << circle->GetStatus().String();
  ExpectSupervised("pass", {1, 2, 3, 4, 5, 6});
  const auto found = StoredOf("device found", "pass");
  for (int a = 1; a <= 6; ++a) EXPECT_EQ(found.count(a), 1u) << "device " << a;
}

// More devices than one scan used to register: all of them supervised, none
// reported missing by a later pass.
TEST_F(SiteTest, RingOfFortyDevices) {
  auto sim = StartSim(Ring(40));
  auto circle = StartCircle(SiteCircle("forty", *sim, 40), 40);
  ASSERT_EQ(circle->GetDevices().size(), 40u);
  EXPECT_FALSE(processors::circles::Update(circle, 1, 45));
  for (const int a : {33, 40}) AlarmRoundTrip(*sim, "forty", a);
  std::vector<int> all(40);
  for (int a = 1; a <= 40; ++a) all[a - 1] = a;
  ExpectSupervised("forty", all);
}

// A circle whose devices were not there at its start is looked at again by
// its periodic pass, its stored addresses first.
TEST_F(SiteTest, DevicesPoweredAfterStart) {
  auto sim = StartSim({});
  auto stored = SiteCircle("later", *sim, 3);
  stored->SetUpdatePeriod(3s);
  auto circle = StartCircle(stored, 3);
  EXPECT_TRUE(circle->GetDevices().empty());
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "add"}, {"device", "3:S1"}})));
  EXPECT_EQ(WaitStored({"device found", "Found new device", 3}, "later", 1, 30s), 1u);
  AlarmRoundTrip(*sim, "later", 3);
}

// A converter that goes away is visible: the circle and its devices are
// reported missing, and found again when it comes back.
TEST_F(SiteTest, ConverterAwayAndBack) {
  auto sim = StartSim(Ring(2));
  auto circle = StartCircle(SiteCircle("away", *sim, 2), 2);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "power"}, {"on", false}})));
  EXPECT_EQ(WaitStored({"device missing", "Unable to update circle", 0}, "away"), 1u);
  for (const int a : {1, 2}) {
    EXPECT_EQ(WaitStored({"device missing", "Unable to update device status", a}, "away"), 1u);
  }
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "power"}, {"on", true}})));
  EXPECT_EQ(WaitStored({"normal state", "Circle reconnect successful"}, "away", 1, 30s), 1u);
  for (const int a : {1, 2}) EXPECT_EQ(WaitStored({"device found", "Device found", a}, "away"), 1u);
  AlarmRoundTrip(*sim, "away", 1);
}

// A circle started (at boot or created through the API) while its converter
// is away: nobody waits on it, its status says why, and it is supervised
// within seconds of the converter coming back.
TEST_F(SiteTest, CircleStartedWhileItsConverterIsAway) {
  auto sim = StartSim(Ring(2));
  auto circle = SiteCircle("late", *sim, 2);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "power"}, {"on", false}})));
  circles_.push_back(circle);
  processors::scheme::Get()->AddCircle(circle);
  processors::circles::Start(circle);
  EXPECT_TRUE(WaitUntil([&] {
    return circle->GetStatus().String().starts_with("unable to connect");
  })) << circle->GetStatus().String();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "power"}, {"on", true}})));
  for (const int a : {1, 2}) {
    EXPECT_EQ(WaitStored({"device found", "Found new device", a}, "late", 1, 15s), 1u);
  }
  AlarmRoundTrip(*sim, "late", 2);
}

}  // namespace
}  // namespace velmor::e2e
