// The database away under load: killed and started again, and away for
// longer than the event backlog holds. Each test runs a cluster of its own,
// which it kills.
#include <iostream>
#include <regex>

#include "e2e/faults_fixture.h"

namespace velmor::e2e::faults {
namespace {

const std::vector<std::string> kAlarmMessages = {"Alarm state", "Normal state after alarm"};

std::int64_t StoredFor(const std::string& dsn, const std::string& msg, int addr) {
  return Count(dsn, "SELECT count(*) FROM events WHERE circle_id = '" + std::string(kCircle) +
                        "' AND device_id = " + std::to_string(addr) + " AND message = '" + msg +
                        "'");
}

// Every alarm change the service logged, per device and message, against
// the rows stored for it.
struct Tally {
  std::map<std::string, int> logged, stored;
  bool operator==(const Tally&) const = default;
};
Tally Compare(Site& site, const std::string& dsn) {
  Tally t;
  for (int a = 1; a <= site.devices(); ++a) {
    for (const auto& msg : kAlarmMessages) {
      const std::string key = std::to_string(a) + " " + msg;
      t.logged[key] = site.LoggedFor(msg, a);
      t.stored[key] = static_cast<int>(StoredFor(dsn, msg, a));
    }
  }
  return t;
}
int Total(const std::map<std::string, int>& m) {
  int n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

TEST(DatabaseFaults, KilledTwiceWhileAlarmsChangeEveryChangeIsStoredOnce) {
  std::string why;
  auto cluster = Cluster::Make(why);
  ASSERT_TRUE(cluster) << why;
  const std::string dsn = cluster->DSN();
  Site site(dsn, 4);
  ASSERT_EQ(site.Start(), "") << site.LogTail();

  AlarmToggler toggler(site, 500ms);
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(5s);
    cluster->Kill();
    // Changes keep coming while the database is away.
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(cluster->Start()) << cluster->Log();
    ASSERT_TRUE(site.service().Running()) << site.LogTail();
  }
  std::this_thread::sleep_for(5s);
  toggler.Stop();

  // The last poll's changes, then the backlog, reach the table.
  Tally t;
  WaitUntil(
      [&] {
        t = Compare(site, dsn);
        return t.logged == t.stored;
      },
      90s);
  std::this_thread::sleep_for(2 * kStatusPeriod);
  t = Compare(site, dsn);
  std::cout << "[ figures  ] " << toggler.Flips() << " flips, " << Total(t.logged)
            << " alarm changes seen, " << Total(t.stored) << " stored\n";
  EXPECT_EQ(t.stored, t.logged) << site.LogTail();
  EXPECT_GT(Total(t.logged), 8) << "too few changes to tell: " << toggler.Flips() << " flips";
  EXPECT_NE(site.service().Stderr().find("Unable to put event to database"), std::string::npos)
      << "the kills did not reach the event store";
  EXPECT_EQ(site.Metric("events_not_stored_total"), 0);
  // Every row stored is counted once: a write retried after a lost answer
  // would show as more rows than the store wrote.
  EXPECT_EQ(Count(dsn, "SELECT count(*) FROM events"), site.Metric("events_stored_total"));
  EXPECT_TRUE(site.service().Running()) << site.LogTail();
}

TEST(DatabaseFaults, AwayLongerThanTheBacklogHoldsDropsCountedAndLoggedThenStoringResumes) {
  std::string why;
  auto cluster = Cluster::Make(why);
  ASSERT_TRUE(cluster) << why;
  const std::string dsn = cluster->DSN();
  constexpr int kBacklog = 5;
  Site site(dsn, 4, "event_backlog = " + std::to_string(kBacklog) + "\n");
  ASSERT_EQ(site.Start(), "") << site.LogTail();
  ASSERT_TRUE(WaitUntil([&] { return site.Metric("events_stored_total") >= site.devices(); }, 30s));
  EXPECT_EQ(site.Metric("events_not_stored_total"), 0);

  cluster->Kill();
  {
    AlarmToggler toggler(site, 300ms);
    // More changes than the backlog holds.
    ASSERT_TRUE(WaitUntil([&] { return site.Metric("events_not_stored_total") > 0; }, 90s))
        << site.LogTail();
  }
  ASSERT_TRUE(site.service().Running()) << site.LogTail();
  ASSERT_TRUE(cluster->Start()) << cluster->Log();

  // The backlog empties into the table and the drop is logged with its count.
  const std::regex dropped("msg=\"Event backlog full: ([0-9]+) oldest events were not stored\"");
  auto logged_drops = [&] {
    const std::string log = site.service().Stderr();
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), dropped), end; it != end; ++it)
      n += std::stol((*it)[1].str());
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return logged_drops() > 0; }, 60s)) << site.LogTail();
  const double lost = site.Metric("events_not_stored_total");
  EXPECT_EQ(logged_drops(), lost);
  EXPECT_GE(lost, 1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count(dsn, "SELECT count(*) FROM events") == site.Metric("events_stored_total");
      },
      60s));

  // Storing resumes: the next change is stored.
  const auto before = StoredFor(dsn, "Alarm state", 1);
  ASSERT_TRUE(site.SetAlarm(1, false));
  std::this_thread::sleep_for(2 * kStatusPeriod);
  ASSERT_TRUE(site.SetAlarm(1, true));
  EXPECT_TRUE(WaitUntil([&] { return StoredFor(dsn, "Alarm state", 1) > before; }, 30s))
      << site.LogTail();
  EXPECT_TRUE(site.service().Running());
}

}  // namespace
}  // namespace velmor::e2e::faults
