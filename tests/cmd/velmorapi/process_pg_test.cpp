// Runs the real binary against the test database: start-up through the
// database stages, the log sink, signals.
#include <gtest/gtest.h>

#include "cmd/velmorapi/service.h"
#include "db/test_database.h"

using namespace std::chrono_literals;
using velmor::testing::Service;
using velmor::testing::TestDatabase;

namespace {

std::string Config(const std::string& dsn) {
  // Port 0: any free port, so that parallel runs never collide on the default.
  return "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:0\"\n[auth]\nadmin_password = "
         "\"first-admin-pass\"\n[db]\ndsn = \"" +
         dsn + "\"\ntimeout = \"20s\"\n";
}

std::int64_t Count(const std::string& sql) {
  auto pool = velmor::db::Pool::Open(TestDatabase::Get()->DSN(),
                                     {.max_connections = 1, .timeout = 20s, .setup = {}});
  EXPECT_TRUE(pool);
  auto rows = (*pool)->Query(velmor::db::After(20s), sql);
  EXPECT_TRUE(rows) << sql;
  return rows ? (*rows)[0].Get<std::int64_t>(0).value_or(-1) : -1;
}

}  // namespace

TEST(ProcessWithDatabase, StartsIgnoresHangupStopsOnTermAndStartsAgain) {
  VELMOR_REQUIRE_DATABASE();
  const std::string config = Config(TestDatabase::Get()->DSN());
  for (int run = 0; run < 2; ++run) {  // the second start finds the schema in place
    Service s({"-config", "site"}, {{"site.toml", config}});
    ASSERT_TRUE(s.WaitForStderr("Try to initialize signals...", 60s)) << s.Stderr();
    s.Signal(SIGHUP);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(s.Running());
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0) << s.Stderr();
    EXPECT_NE(s.Stderr().find("We got terminated, shutdown application..."), std::string::npos);
    // The stop waits for the events on their way and says how many were left.
    EXPECT_NE(s.Stderr().find(R"(msg="Every event stored at stop" count=0)"), std::string::npos)
        << s.Stderr();
  }
  // Main-log lines reach the table; the seed administrator exists once.
  EXPECT_GT(Count("SELECT count(*) FROM logs WHERE message = 'Try to initialize signals...'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE name = 'admin'"), 1);
}

TEST(ProcessWithDatabase, UnreachableDatabaseIsFatal) {
  VELMOR_REQUIRE_DATABASE();
  Service s({"-config", "site"},
            {{"site.toml", Config("host=/nonexistent dbname=none connect_timeout=2")}});
  EXPECT_EQ(s.Wait(60s), 1);
  EXPECT_NE(s.Stderr().find("Unable to initialize database models"), std::string::npos)
      << s.Stderr();
}
