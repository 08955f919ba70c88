// Copies of the scheme: deep, owned by the copy, with parameter sets in JSON
// form only in the copy, and consistent while writers change the live records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devices/options/options.h"
#include "scheme_fixture.h"

namespace velmor::types {
namespace {

using testing::AddDevice;
using testing::NewRing;

TEST(SchemeCopy, DeepAndOwnedByTheCopy) {
  auto scheme = DevicesScheme::New();
  auto circle = NewRing();
  scheme->AddCircle(circle);
  circle->SetStatus(kStatusNormal);
  circle->SetReconnectInProgress(true);
  circle->SetFindDevicesProgress(true);
  circle->MakeRequestQueues();
  auto device = AddDevice(circle, 3);
  device->SetFailsCount(4);
  auto port = device->EnsurePort(0);
  port->SetAlarm(true);

  auto copy = scheme->Copy();
  const std::string before = util::Dump(copy->JSON());
  EXPECT_EQ(before, util::Dump(scheme->JSON()));

  auto c = copy->GetCircle("ring.2");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c, circle);
  EXPECT_EQ(c->Scheme(), nullptr);
  EXPECT_FALSE(c->IsReconnectInProgress());
  EXPECT_FALSE(c->IsFindDevicesProgress());
  EXPECT_EQ(c->NeedRestart(), nullptr);
  auto d = c->GetDevice(3);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d, device);
  EXPECT_EQ(d->GetCircle(), c);
  EXPECT_EQ(d->FailsCount(), 0);
  auto p = d->GetPort(0);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p, port);
  EXPECT_EQ(p->GetDevice(), d);

  // Changes of the live records do not reach the copy, and the other way round.
  port->SetAlarm(false);
  device->SetType("Velmor-Q");
  circle->SetStatus(kStatusDeviceLost);
  AddDevice(circle, 4);
  EXPECT_EQ(util::Dump(copy->JSON()), before);
  p->SetFault(true);
  EXPECT_FALSE(port->State().Fault);
  EXPECT_EQ(Copy(std::shared_ptr<const DevicesScheme>()), nullptr);
}

TEST(SchemeCopy, OptionsOnlyInTheCopy) {
  auto circle = NewRing();
  auto with = AddDevice(circle, 1);
  auto options = std::make_shared<devices::options::Options>();
  options->SetValue("speed", 3);
  with->SetOptions(options);
  auto without = AddDevice(circle, 2);

  auto copy = circle->Copy();
  EXPECT_EQ(util::Dump(copy->GetDevice(1)->JSON()["options"]), R"({"speed":3})");
  EXPECT_FALSE(copy->GetDevice(2)->JSON().contains("options"));
  EXPECT_EQ(copy->GetDevice(1)->Options(), nullptr);  // the set itself stays with the live record
  EXPECT_FALSE(with->JSON().contains("options"));
  EXPECT_TRUE(with->OptionsForJSON().empty());

  // The API's trimmed copy drops both tables from the JSON.
  auto d = copy->GetDevice(1);
  d->SetOptionsForJSON({});
  d->SetCommands(nullptr);
  EXPECT_FALSE(d->JSON().contains("options"));
  EXPECT_FALSE(d->JSON().contains("commands"));
}

// Writers change a circle, its devices and ports while readers copy and
// encode the scheme. Found and Missing change a device and all its ports in
// one locked step, so in every copy each device's ports share its presence;
// a copy that walked without the lock could catch a device half changed.
TEST(SchemeCopy, CopiesAgainstWriters) {
  auto scheme = DevicesScheme::New();
  auto circle = NewRing();
  scheme->AddCircle(circle);
  for (std::uint8_t a = 1; a <= 8; ++a) {
    auto d = AddDevice(circle, a);
    for (std::uint8_t p = 0; p < 4; ++p) d->EnsurePort(p);
    d->Found();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  // Writer: presence of every device, the circle's lost-connection status.
  threads.emplace_back([&] {
    for (int i = 0; i < 1000; ++i) {
      if (i % 2 == 0) {
        circle->SetStatus(kStatusNotConnected);
      } else {
        for (auto& [a, d] : circle->GetDevices()) d->Found();
      }
    }
    stop = true;
  });
  // Writer: port flags, a device added and removed, the table of circles.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      for (auto& [a, d] : circle->GetDevices()) {
        for (auto& [n, p] : d->GetPorts()) p->SetAlarm(i % 2 == 0);
      }
      if (i % 10 == 0) AddDevice(circle, 100);
      if (i % 10 == 5) circle->DelDevice(100);
      scheme->AddCircle(circle);
      circle->SetActualStatus();
    }
  });
  // Readers: copies and encodings.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto copy = scheme->Copy();
        for (auto& [id, c] : copy->GetCircles()) {
          for (auto& [a, d] : c->GetDevices()) {
            for (auto& [n, p] : d->GetPorts()) {
              if (p->IsActive() != d->IsActive()) ++torn;
            }
          }
        }
        (void)util::Dump(scheme->JSON());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velmor::types
