// The alarm list over the database: a new list on the same database (a
// restart) finds every point as it was left.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/test_database.h"
#include "processors/alarms/alarms.h"
#include "types/model/pgsql.h"

namespace velmor::processors::alarms {
namespace {

using namespace std::chrono_literals;

types::Event Ev(std::string_view type, std::string_view message, std::uint8_t device,
                std::uint8_t port, util::Time at) {
  types::Event e;
  e.Type = type;
  e.Message = std::string(message);
  e.CircleID = "ring";
  e.DeviceID = device;
  e.PortID = port;
  e.Time = at;
  e.DeviceType = "Velmor-T1";
  e.DeviceTag = "gate";
  return e;
}

util::Json Listed(const Alarms& list, const util::Time& now) {
  util::Json out = util::Json::array();
  for (const auto& a : list.List()) out.push_back(a.JSON(now));
  return out;
}

TEST(AlarmListStore, ARestartKeepsTheState) {
  VELMOR_REQUIRE_DATABASE();
  auto pool = db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN(),
                             {.max_connections = 2, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(pool) << pool.error().String();
  auto model = std::make_shared<types::model::Pgsql>(*pool, "admin-pass");
  // Run twice, as at every start: the alarm table is made once.
  ASSERT_FALSE(model->InitDatabase());
  ASSERT_FALSE(model->InitDatabase());

  const auto t = util::Time::Now();
  util::Json before;
  {
    Alarms list(model, {});
    ASSERT_FALSE(list.Load());
    list.Start();
    list.OnEvent(Ev("alarm", "Alarm state", 5, 1, t.Add(-3s)));
    list.OnEvent(Ev("fault", "Fault state", 5, 2, t.Add(-2s)));
    list.OnEvent(Ev("normal state", "Normal state after fault", 5, 2, t.Add(-1s)));
    list.OnEvent(Ev("circle broken", "Circle is broken", 0, 0, t.Add(-1s)));
    list.Acknowledge(
        {.points = {{"ring", 5, 1, "alarm"}}, .up_to = t, .comment = "seen", .user = "admin"});
    list.Shelve({"ring", 0, 0, "circle broken"}, t.Add(1h), "cable works", "admin");
    // A point that was acknowledged and cleared leaves the list but keeps its row.
    list.OnEvent(Ev("device missing", "Device missing", 7, 0, t.Add(-4s)));
    list.OnEvent(Ev("device found", "Device found", 7, 0, t.Add(-3s)));
    list.Acknowledge({.points = {{"ring", 7, 0, "device missing"}}, .up_to = t, .user = "admin"});
    ASSERT_TRUE(list.Flush(20s));
    before = Listed(list, t);
  }
  ASSERT_EQ(before.size(), 3u) << before.dump(1);

  Alarms again(model, {});
  ASSERT_FALSE(again.Load());
  EXPECT_EQ(Listed(again, t), before);
  EXPECT_EQ(again.Unacknowledged(t), 1u) << "the cleared fault; the broken circle is shelved";

  // The state goes on from where it was: the acknowledged cleared point
  // comes back unacknowledged on a new activation.
  again.OnEvent(Ev("device missing", "Device missing", 7, 0, t.Add(1s)));
  EXPECT_EQ(again.Unacknowledged(t), 2u);
}

}  // namespace
}  // namespace velmor::processors::alarms
