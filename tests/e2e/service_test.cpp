// The real binary with a stored ring on velmorsim: devices discovered and
// stored as events at start, an unknown converter kind beside it, and a stop
// on SIGTERM that ends with status 0.
#include <gtest/gtest.h>

#include <algorithm>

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

std::string Config(const std::string& dsn) {
  return "[log]\nlevel = \"info\"\n[auth]\nadmin_password = \"first-admin-pass\"\n[db]\ndsn = \"" +
         dsn + "\"\ntimeout = \"20s\"\n";
}

TEST(Service, DiscoversAtStartRunsBesideAnUnknownKindAndStopsOnTerm) {
  VELMOR_REQUIRE_DATABASE();
  sim::testing::SimProcess sim({"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0",
                                "--device", "1:S1", "--device", "2:Q", "--device", "3:KB"});
  ASSERT_TRUE(sim.ready());
  auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                             {.max_connections = 2, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(pool);
  types::model::Pgsql model(*pool, "first-admin-pass");
  ASSERT_FALSE(model.InitDatabase());

  // 10 ms port time-outs keep the scan of the silent addresses short.
  const auto port = [](std::string addr, converter::PortType role) {
    return converter::CirclePort{std::move(addr), 10ms, role, std::nullopt};
  };
  types::BaseCircle ring;
  ring.ID = "ring";
  ring.Type = "tcp-server";
  ring.Ports = {port(sim.PortAddr(0), converter::PortType::kTX),
                port(sim.PortAddr(1), converter::PortType::kRX)};
  auto circle = types::Circle::New(ring);
  circle->Enable();
  circle->SetStatusUpdatePeriod(200ms);
  ASSERT_FALSE(model.PutCircle(*circle));
  types::BaseCircle odd;
  odd.ID = "odd";
  odd.Type = "serial";
  odd.Ports[0] = port("/dev/null", converter::PortType::kTRX);
  ASSERT_FALSE(model.PutCircle(*types::Circle::New(odd)));

  Service s({"-config", "site"}, {{"site.toml", Config(TestDatabase::Get()->DSN())}});
  const auto found = [&] {
    auto rows = model.GetEvents(nullptr, util::Time::Now().Add(-std::chrono::hours(1)),
                                util::Time::Now().Add(std::chrono::hours(1)));
    return std::ranges::count_if(rows.value, [](const auto& e) {
      return e->Type.String() == "device found" && e->Message == "Found new device" &&
             e->CircleID == "ring";
    });
  };
  for (auto end = std::chrono::steady_clock::now() + 120s;
       found() < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(found(), 3) << s.Stderr();
  EXPECT_NE(s.Stderr().find("unknown converter type (serial)"), std::string::npos);
  EXPECT_TRUE(s.Running());

  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Stderr();
  EXPECT_NE(s.Stderr().find("We got terminated"), std::string::npos);
}

}  // namespace
}  // namespace velmor::e2e
