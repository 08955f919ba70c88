// The service killed (SIGKILL) in the middle of its work and started again:
// the scheme comes back as stored and the events table holds whole rows only.
#include "db/test_database.h"
#include "e2e/faults_fixture.h"

namespace velmor::e2e::faults {
namespace {

using velmor::testing::TestDatabase;

std::map<std::string, bool> Enabled(Site& site) {
  std::map<std::string, bool> out;
  const auto circle = site.Circle();
  if (!circle.is_object() || !circle.contains("devices")) return out;
  for (const auto& [addr, d] : circle["devices"].items()) out[addr] = d.value("enabled", false);
  return out;
}

TEST(RestartFaults, KilledUnderLoadComesBackAsStoredWithWholeEventRows) {
  VELMOR_REQUIRE_DATABASE();
  const std::string dsn = TestDatabase::Get()->DSN();
  Site site(dsn, 4);
  ASSERT_EQ(site.Start(), "") << site.LogTail();
  for (int a : {2, 4}) {
    ASSERT_EQ(site.Call("GET", "/v1/service/mode/disable/device/" + Site::DeviceID(a)).status, 204);
  }
  const std::map<std::string, bool> want = {{"1", true}, {"2", false}, {"3", true}, {"4", false}};
  ASSERT_EQ(Enabled(site), want);

  {
    // Load: alarms change, and operators confirm the enabled devices again
    // and again, so that device records and events are being written when
    // the process dies.
    AlarmToggler toggler(site, 200ms);
    std::atomic<bool> stop{false};
    std::jthread operators([&] {
      while (!stop) {
        for (int a : {1, 3})
          site.Call("GET", "/v1/service/mode/enable/device/" + Site::DeviceID(a));
      }
    });
    std::this_thread::sleep_for(8s);
    site.service().Signal(SIGKILL);
    EXPECT_EQ(site.service().Wait(10s), 128 + SIGKILL);
    stop = true;
  }

  ASSERT_EQ(site.StartService(), "") << site.LogTail();
  EXPECT_EQ(Enabled(site), want) << site.Circle().dump();
  const auto scheme = Json::parse(site.Call("GET", "/v1/scheme").body, nullptr, false);
  ASSERT_TRUE(scheme.is_object());
  EXPECT_EQ(scheme["circles"].size(), 1u) << scheme.dump();
  const auto circle = site.Circle();
  EXPECT_FALSE(circle.value("broken", true));
  EXPECT_EQ(Count(dsn, "SELECT count(*) FROM circles"), 1);
  EXPECT_EQ(Count(dsn, "SELECT count(*) FROM devices WHERE type = 'device'"), 4);

  // Rows are written whole or not at all.
  EXPECT_GT(Count(dsn, "SELECT count(*) FROM events"), 10);
  EXPECT_EQ(Count(dsn,
                  "SELECT count(*) FROM events WHERE type = '' OR circle_id = '' OR message = '' "
                  "OR (device_id <> 0 AND device_type = '')"),
            0);

  // And the service works on: a new alarm is stored.
  const std::string alarms =
      "SELECT count(*) FROM events WHERE device_id = 1 AND message = 'Alarm state'";
  const auto before = Count(dsn, alarms);
  ASSERT_TRUE(site.SetAlarm(1, false));
  std::this_thread::sleep_for(2 * kStatusPeriod);
  ASSERT_TRUE(site.SetAlarm(1, true));
  EXPECT_TRUE(WaitUntil([&] { return Count(dsn, alarms) > before; }, 30s)) << site.LogTail();
}

}  // namespace
}  // namespace velmor::e2e::faults
