// The real binary with a stored ring on velmorsim: devices discovered and
// stored as events at start, an unknown converter kind beside it, the ring's
// figures on the metrics page, and a stop on SIGTERM that ends with status 0.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/http_client.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "types/circle.h"
#include "types/event.h"
#include "types/model/pgsql.h"
#include "velmorsim/sim_process.h"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using velmor::testing::Service;
using velmor::testing::TestDatabase;

// Builds the service's TOML config: API on loopback at `api_port`, the same admin password the
// test's own model is opened with, and the test database's DSN.
std::string Config(const std::string& dsn, int api_port) {
  return "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(api_port) +
         "\"\n[auth]\nadmin_password = \"first-admin-pass\"\n[db]\ndsn = \"" + dsn +
         "\"\ntimeout = \"20s\"\n";
}

// The metrics page once it shows `line`, or the last page read.
std::string MetricsShowing(int port, const std::string& line) {
  // Stays empty if no connection ever succeeds within the 10 s.
  std::string body;
  // The loop ends once `body` contains `line` or 10 s have passed; a failed connect keeps the
  // previous page, so the caller gets the last page actually read.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       body.find(line) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    velmor::testing::HttpClient client(port);
    if (client.Connect()) body = client.Do("GET", "/metrics").body;
    std::this_thread::sleep_for(100ms);
  }
  return body;
}

// Stores the circles directly in the database before the binary starts, so the service finds them
// at its own start.
TEST(Service, DiscoversAtStartRunsBesideAnUnknownKindAndStopsOnTerm) {
  VELMOR_REQUIRE_DATABASE();
  sim::testing::SimProcess sim({"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0",
                                "--device", "1:S1", "--device", "2:Q", "--device", "3:KB"});
  ASSERT_TRUE(sim.ready());
  // A separate two-connection pool gives the test its own view of what the service writes.
  auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                             {.max_connections = 2, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(pool);
  types::model::Pgsql model(*pool, "first-admin-pass");
  ASSERT_FALSE(model.InitDatabase());

  // 10 ms port time-outs keep the scan of the silent addresses short.
  const auto port = [](std::string addr, converter::PortType role) {
    // The circle ports are given 10 ms port time-outs.
    return converter::CirclePort{std::move(addr), 10ms, role, std::nullopt};
  };
  types::BaseCircle ring;
  ring.ID = "ring";
  ring.Type = "tcp-server";
  // The two sim listeners become the ring's TX and RX ends.
  ring.Ports = {port(sim.PortAddr(0), converter::PortType::kTX),
                port(sim.PortAddr(1), converter::PortType::kRX)};
  auto circle = types::Circle::New(ring);
  circle->Enable();
  circle->SetStatusUpdatePeriod(200ms);
  ASSERT_FALSE(model.PutCircle(*circle));
  types::BaseCircle odd;
  odd.ID = "odd";
  odd.Type = "serial";
  // A kind the service cannot connect; the test expects it reported on stderr while the service
  // keeps running.
  odd.Ports[0] = port("/dev/null", converter::PortType::kTRX);
  ASSERT_FALSE(model.PutCircle(*types::Circle::New(odd)));

  const int api_port = velmor::testing::FreePort();
  Service s({"-config", "site"}, {{"site.toml", Config(TestDatabase::Get()->DSN(), api_port)}});
  const auto found = [&] {
    // Takes every stored event from one hour back to one hour ahead and counts only the "Found new
    // device" rows of "ring".
    auto rows = model.GetEvents(nullptr, util::Time::Now().Add(-std::chrono::hours(1)),
                                util::Time::Now().Add(std::chrono::hours(1)));
    return std::ranges::count_if(rows.value, [](const auto& e) {
      return e->Type.String() == "device found" && e->Message == "Found new device" &&
             e->CircleID == "ring";
    });
  };
  // Waits up to 120 s for three finds, one for each sim device at addresses 1, 2 and 3.
  for (auto end = std::chrono::steady_clock::now() + 120s;
       found() < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(found(), 3) << s.Stderr();
  EXPECT_NE(s.Stderr().find("unknown converter type (serial)"), std::string::npos);
  EXPECT_TRUE(s.Running());

  // All three discovered devices must show as present.
  const std::string present = "mt_template_circle_devices_present{circle_id=\"ring\"} 3";
  const auto page = MetricsShowing(api_port, present);
  EXPECT_NE(page.find(present), std::string::npos) << page;
  EXPECT_NE(page.find("mt_template_circle_devices_missing{circle_id=\"ring\"} 0"),
            std::string::npos);
  EXPECT_NE(page.find("mt_template_circle_poll_cycle_seconds{circle_id=\"ring\"}"),
            std::string::npos);
  // Passes only if the page has no line reading this counter as 0.
  EXPECT_EQ(page.find("mt_template_circle_commands_sent_total{circle_id=\"ring\"} 0\n"),
            std::string::npos);
  // At least the three "device found" rows were stored, so the stored-events counter must not read
  // 0.
  EXPECT_EQ(page.find("mt_template_events_stored_total 0\n"), std::string::npos);

  // SIGTERM must lead to exit status 0 within 60 s and the termination line on stderr.
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Stderr();
  EXPECT_NE(s.Stderr().find("We got terminated"), std::string::npos);
}

}  // namespace
}  // namespace velmor::e2e
