// The converter link under storms: connections dropped every second, and a
// ring cut and repaired again and again. After each storm the circle polls
// as before and the service holds no more threads or descriptors than it
// did before the storm.
#include <iostream>

#include "db/test_database.h"
#include "e2e/faults_fixture.h"

namespace velmor::e2e::faults {
namespace {

using velmor::testing::TestDatabase;

// Threads and descriptors the storm may leave beyond the level before it:
// pooled database connections and workers that start on first use.
constexpr int kThreadSlack = 4;
constexpr int kFdSlack = 6;

struct Level {
  int threads = 0;
  int fds = 0;
};
Level Measure(pid_t pid) { return {ProcEntries(pid, "task"), ProcEntries(pid, "fd")}; }

// Waits until the service is back within the slack of `before`; the level
// it ended at.
Level Settle(pid_t pid, const Level& before) {
  Level now;
  WaitUntil(
      [&] {
        now = Measure(pid);
        return now.threads <= before.threads + kThreadSlack && now.fds <= before.fds + kFdSlack;
      },
      60s);
  std::cout << "[ figures  ] threads " << before.threads << " -> " << now.threads
            << ", descriptors " << before.fds << " -> " << now.fds << "\n";
  return now;
}

// Polling works: an alarm raised now is stored.
bool PollsAgain(Site& site, const std::string& dsn, int addr) {
  auto count = [&] {
    return Count(dsn, "SELECT count(*) FROM events WHERE device_id = " + std::to_string(addr) +
                          " AND message = 'Alarm state'");
  };
  const auto before = count();
  if (!site.SetAlarm(addr, true)) return false;
  const bool seen = WaitUntil([&] { return count() > before; }, 30s);
  site.SetAlarm(addr, false);
  return seen;
}

// The roles of the circle's two ports in the scheme (1 TRX, 2 RX, 3 TX).
std::vector<int> PortRoles(Site& site) {
  std::vector<int> roles;
  const auto circle = site.Circle();
  if (!circle.is_object() || !circle.contains("ports")) return roles;
  for (const auto& p : circle["ports"]) roles.push_back(p.is_object() ? p.value("type", -1) : -1);
  return roles;
}

TEST(LinkFaults, ConnectionsDroppedEverySecondForAMinutePollingResumesWithoutLeaks) {
  VELMOR_REQUIRE_DATABASE();
  const std::string dsn = TestDatabase::Get()->DSN();
  Site site(dsn, 3);
  ASSERT_EQ(site.Start(), "") << site.LogTail();
  ASSERT_TRUE(PollsAgain(site, dsn, 1)) << site.LogTail();
  const Level before = Measure(site.Pid());

  int drops = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    for (int port : {0, 1}) {
      const auto r = site.sim().Control({{"cmd", "drop"}, {"port", port}});
      drops += r.is_object() && r.value("ok", false) ? 1 : 0;
    }
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(site.service().Running()) << site.LogTail();
  EXPECT_GT(drops, 30) << "the storm hardly reached the service";

  EXPECT_TRUE(WaitUntil([&] { return site.ActiveDevices() == site.devices(); }, 60s))
      << site.LogTail();
  for (int a = 1; a <= site.devices(); ++a) EXPECT_TRUE(PollsAgain(site, dsn, a)) << a;
  const Level after = Settle(site.Pid(), before);
  EXPECT_LE(after.threads, before.threads + kThreadSlack);
  EXPECT_LE(after.fds, before.fds + kFdSlack);
}

TEST(LinkFaults, RingCutAndRepairedAgainAndAgainEventsPairUpAndTheRingComesBack) {
  VELMOR_REQUIRE_DATABASE();
  const std::string dsn = TestDatabase::Get()->DSN();
  // Two detectors: a round on a cut ring costs each of them its retries at
  // the 1 s port time-out, and the ring counts as cut after two checks in a
  // row without reply, so a cut shows after about 20 s.
  Site site(dsn, 2, "", 3s);
  ASSERT_EQ(site.Start(), "") << site.LogTail();
  ASSERT_EQ(PortRoles(site), (std::vector<int>{3, 2}));
  const Level before = Measure(site.Pid());

  // Cut between the two detectors and repaired, as a loose connector would:
  // cuts long enough to be seen and cuts too short for it, repairs the
  // restore watcher sees and repairs it misses.
  constexpr std::chrono::seconds kCut[] = {25s, 4s, 25s, 9s};
  constexpr std::chrono::seconds kWhole[] = {6s, 3s, 6s, 3s};
  int cycles = 0;
  for (auto end = std::chrono::steady_clock::now() + 110s; std::chrono::steady_clock::now() < end;
       ++cycles) {
    ASSERT_TRUE(site.sim().Control({{"cmd", "cut"}, {"after", 1}}).value("ok", false));
    std::this_thread::sleep_for(kCut[cycles % 4]);
    ASSERT_TRUE(site.sim().Control({{"cmd", "repair"}}).value("ok", false));
    std::this_thread::sleep_for(kWhole[cycles % 4]);
  }
  ASSERT_TRUE(site.service().Running()) << site.LogTail();

  // The ring stays whole now: the circle returns to ring mode.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto c = site.Circle();
        return c.is_object() && !c.value("broken", true) && PortRoles(site) == std::vector{3, 2};
      },
      60s))
      << site.Circle().dump() << site.LogTail();
  EXPECT_TRUE(WaitUntil([&] { return site.ActiveDevices() == site.devices(); }, 60s));

  // Broken and restored alternate, the first broken and the last restored.
  auto pool = db::Pool::Open(dsn, {.max_connections = 1, .timeout = 10s, .setup = {}});
  ASSERT_TRUE(pool);
  auto rows = (*pool)->Query(db::After(10s),
                             "SELECT type FROM events WHERE type IN ('circle broken', "
                             "'broken circle restored') ORDER BY timestamp, id");
  ASSERT_TRUE(rows);
  std::vector<std::string> seq;
  for (const db::Row row : *rows) seq.push_back(row.Get<std::string>(0).value_or("?"));
  std::string text;
  for (const auto& s : seq) text += s + "; ";
  std::cout << "[ figures  ] " << cycles << " cuts, " << seq.size() << " events: " << text << "\n";
  ASSERT_GE(seq.size(), 4u) << "too few cuts were seen: " << text << site.LogTail();
  for (std::size_t i = 0; i < seq.size(); ++i) {
    EXPECT_EQ(seq[i], i % 2 == 0 ? "circle broken" : "broken circle restored") << i << ": " << text;
  }
  EXPECT_EQ(seq.size() % 2, 0u) << text;

  const Level after = Settle(site.Pid(), before);
  EXPECT_LE(after.threads, before.threads + kThreadSlack);
  EXPECT_LE(after.fds, before.fds + kFdSlack);
}

}  // namespace
}  // namespace velmor::e2e::faults
