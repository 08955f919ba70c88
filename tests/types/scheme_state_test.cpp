// State changes of the scheme records: the status rules, presence, switching,
// ring fallback and the scheme table.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "scheme_fixture.h"

namespace velmor::types {
namespace {

using testing::AddDevice;
using testing::NewRing;

// Each case runs SetActualStatus on a fresh ring and checks the status it picks. Together the
// cases set the order of precedence: an empty circle always reads no devices, then problem beats
// lost, lost beats broken, and broken beats normal.
TEST(CircleStatusRules, Table) {
  using Setup = std::function<void(Circle&)>;
  // Each case gets a fresh circle; devices are added active and enabled
  // unless the case says otherwise.
  auto device = [](Circle& c, std::uint8_t addr, bool active, bool enabled) {
    // shared_from_this supplies the shared_ptr that AddDevice needs; it works because NewRing
    // already made the circle owned by one.
    auto d = AddDevice(c.shared_from_this(), addr);
    d->SetInfo({"", "device", "", "", enabled});
    if (active)
      d->Found();
    else
      d->Missing();
    return d;
  };
  struct Case {
    const char* name;
    Setup setup;
    std::string_view want;
  } cases[] = {
      {"empty", [](Circle&) {}, kStatusNoDevices},
      {"empty and broken", [](Circle& c) { c.SetBroken(true); }, kStatusNoDevices},
      {"all active", [&](Circle& c) { device(c, 1, true, true); }, kStatusNormal},
      {"all active, broken", [&](Circle& c) { device(c, 1, true, true), c.SetBroken(true); },
       kStatusBroken},
      {"one lost", [&](Circle& c) { device(c, 1, true, true), device(c, 2, false, true); },
       kStatusDeviceLost},
      {"lost outranks broken", [&](Circle& c) { device(c, 1, false, true), c.SetBroken(true); },
       kStatusDeviceLost},
      {"disabled lost still counts", [&](Circle& c) { device(c, 1, false, false); },
       kStatusDeviceLost},
      {"alarm", [&](Circle& c) { device(c, 1, true, true)->EnsurePort(0)->SetAlarm(true); },
       kStatusDeviceProblem},
      {"fault", [&](Circle& c) { device(c, 1, true, true)->EnsurePort(3)->SetFault(true); },
       kStatusDeviceProblem},
      {"cable break",
       [&](Circle& c) { device(c, 1, true, true)->EnsurePort(0)->SetCableBreak(true); },
       kStatusDeviceProblem},
      {"short circuit",
       [&](Circle& c) { device(c, 1, true, true)->EnsurePort(0)->SetCableShortCircuit(true); },
       kStatusDeviceProblem},
      {"block opening",
       [&](Circle& c) { device(c, 1, true, true)->EnsurePort(0)->SetBlockOpening(true); },
       kStatusDeviceProblem},
      {"problem outranks lost",
       [&](Circle& c) {
         // Device 1 is lost while device 2 is in alarm, and the problem status wins.
         device(c, 1, false, true), device(c, 2, true, true)->EnsurePort(0)->SetAlarm(true);
       },
       kStatusDeviceProblem},
      {"disabled in alarm is no problem",
       [&](Circle& c) { device(c, 1, true, false)->EnsurePort(0)->SetAlarm(true); }, kStatusNormal},
      {"off and remote control are no problem",
       [&](Circle& c) {
         // Off and remote control do not count as problems, unlike alarm, fault, the two cable
         // flags and block opening.
         auto p = device(c, 1, true, true)->EnsurePort(0);
         p->SetOff(true);
         p->SetRC(true);
       },
       kStatusNormal},
  };
  for (const auto& c : cases) {
    auto circle = NewRing();
    c.setup(*circle);
    // Status comes only from the records here, because no case calls SetStatus.
    circle->SetActualStatus();
    EXPECT_EQ(circle->GetStatus(), c.want) << c.name;
  }
}

TEST(CircleStatusRules, FormatBuildsPrefixedText) {
  // Format puts the status text and a colon in front of the printf-style message.
  EXPECT_EQ(
      CircleStatus::Format(kStatusDevicesFinding, "%s", "device on addr 3 not found").String(),
      "devices finding: device on addr 3 not found");
  EXPECT_EQ(CircleStatus::Format(kStatusUnableToConnect, "%s (%d)", "refused", 111).String(),
            "unable to connect: refused (111)");
}

TEST(Presence, MissingKeepsFirstTimeAndFoundClearsIt) {
  auto circle = NewRing();
  auto d = AddDevice(circle, 1);
  auto port = d->EnsurePort(0);
  // Missing on a device also makes its ports inactive.
  d->Missing();
  const auto first = d->State().Base;
  EXPECT_FALSE(first.Active);
  EXPECT_TRUE(first.DeviceMissing);
  EXPECT_FALSE(first.MissingAt.IsZero());
  EXPECT_FALSE(port->IsActive());

  // A second Missing keeps the first MissingAt and never moves UpdatedAt backwards.
  d->Missing();
  const auto second = d->State().Base;
  EXPECT_EQ(second.MissingAt, first.MissingAt);
  EXPECT_GE(second.UpdatedAt, first.UpdatedAt);

  // Found clears MissingAt back to zero, gives FoundedAt the same time as UpdatedAt, and makes the
  // ports active again.
  d->Found();
  const auto found = d->State().Base;
  EXPECT_TRUE(found.Active);
  EXPECT_FALSE(found.DeviceMissing);
  EXPECT_TRUE(found.MissingAt.IsZero());
  EXPECT_EQ(found.FoundedAt, found.UpdatedAt);
  EXPECT_TRUE(port->IsActive());
  EXPECT_EQ(d->JSON()["missing_at"], "0001-01-01T00:00:00Z");
}

TEST(Presence, CircleMissingWithAndWithoutDevices) {
  auto circle = NewRing();
  auto d = AddDevice(circle, 1);
  auto port = d->EnsurePort(0);
  d->Found();

  // With the argument false, only the circle is marked missing and its devices keep their state.
  circle->Missing(false);
  EXPECT_FALSE(circle->IsActive());
  EXPECT_FALSE(circle->Presence().DeviceMissing);  // a circle never sets it
  EXPECT_TRUE(d->IsActive());

  // With true, the circle's devices and their ports are marked missing as well.
  circle->Missing(true);
  EXPECT_FALSE(d->IsActive());
  EXPECT_FALSE(port->IsActive());

  // Found on a circle clears its own MissingAt but leaves its devices missing.
  circle->Found();
  EXPECT_TRUE(circle->IsActive());
  EXPECT_TRUE(circle->Presence().MissingAt.IsZero());
  EXPECT_FALSE(d->IsActive());  // devices are found by their own polls
}

TEST(Presence, SetStatusMarksMissingOnlyForConnectionLoss) {
  struct Case {
    CircleStatus status;
    bool marks_missing;
  } cases[] = {
      {kStatusNotConnected, true},
      {CircleStatus::Format(kStatusUnableToConnect, "%s", "dial tcp: refused"), true},
      {kStatusNormal, false},
      {kStatusDevicesFinding, false},
  };
  // Each case starts from an active circle, device and port. Only the connection-loss statuses
  // mark all three missing, and a formatted unable-to-connect status counts as one too.
  for (const auto& c : cases) {
    auto circle = NewRing();
    circle->Found();
    auto d = AddDevice(circle, 1);
    auto port = d->EnsurePort(0);
    d->Found();
    circle->SetStatus(c.status);
    EXPECT_EQ(circle->GetStatus(), c.status);
    EXPECT_EQ(circle->IsActive(), !c.marks_missing) << c.status.String();
    EXPECT_EQ(d->IsActive(), !c.marks_missing) << c.status.String();
    EXPECT_EQ(port->IsActive(), !c.marks_missing) << c.status.String();
  }
  // "normal" makes nothing active either.
  auto circle = NewRing();
  auto d = AddDevice(circle, 1);
  // Setting normal marks nothing found, so records never found stay inactive.
  circle->SetStatus(kStatusNormal);
  EXPECT_FALSE(circle->IsActive());
  EXPECT_FALSE(d->IsActive());
}

TEST(Switching, DeviceEnableNeedsEnabledCircle) {
  auto circle = NewRing();
  auto d = AddDevice(circle, 7);
  // Enabling a device while its circle is disabled returns a typed error whose fields carry the
  // device ID, and the device stays disabled.
  const verrors::Error err = d->Enable();
  ASSERT_TRUE(err);
  ASSERT_NE(err.AsVelmorError(), nullptr);
  EXPECT_TRUE(err.AsVelmorError()->IsType("circle is disabled"));
  EXPECT_EQ(err.String(), "circle for device is disabled: ring.2.7");
  EXPECT_EQ(err.AsVelmorError()->Fields().at("device_id"), "ring.2.7");
  EXPECT_FALSE(d->IsEnabled());

  // An empty error means success, so both enables succeed once the circle is enabled first.
  EXPECT_FALSE(circle->Enable());
  EXPECT_FALSE(d->Enable());
  EXPECT_TRUE(d->IsEnabled());

  // Disabling the circle disables its devices as well.
  circle->Disable();
  EXPECT_FALSE(circle->IsEnabled());
  EXPECT_FALSE(d->IsEnabled());
}

TEST(Fallback, SplitAndRingRoles) {
  auto circle = NewRing();
  auto base = circle->Base();
  // A second port in the RX role is added; the circle is rebuilt because Circle::New takes the
  // base with both ports.
  base.Ports[1] = testing::TCPPort("10.0.0.5:4002", converter::PortType::kRX);
  circle = Circle::New(base);
  AddDevice(circle, 1)->Found();

  // Both ports switch to kTRX, and the circle becomes broken and inactive with status broken; the
  // second port is then written as type 1.
  circle->SetStateFallback(true, false, true);
  auto ports = circle->Ports();
  EXPECT_EQ(ports[0]->Type, converter::PortType::kTRX);
  EXPECT_EQ(ports[1]->Type, converter::PortType::kTRX);
  EXPECT_TRUE(circle->IsBroken());
  EXPECT_FALSE(circle->IsActive());
  EXPECT_EQ(circle->GetStatus(), kStatusBroken);
  EXPECT_EQ(circle->JSON()["ports"][1]["type"], 1);

  // These arguments restore the TX and RX roles, and the circle becomes active with status normal.
  circle->SetStateFallback(false, true, false);
  ports = circle->Ports();
  EXPECT_EQ(ports[0]->Type, converter::PortType::kTX);
  EXPECT_EQ(ports[1]->Type, converter::PortType::kRX);
  EXPECT_TRUE(circle->IsActive());
  EXPECT_EQ(circle->GetStatus(), kStatusNormal);

  // An absent port stays absent.
  auto single = NewRing();
  // Even with every argument true, a port slot that was never configured stays empty.
  single->SetStateFallback(true, true, true);
  EXPECT_FALSE(single->Ports()[1].has_value());
}

TEST(PortFlags, SettersReportChangesAndBlockOpeningFollowsPorts) {
  auto circle = NewRing();
  auto d = AddDevice(circle, 1);
  auto p0 = d->EnsurePort(0);
  auto p1 = d->EnsurePort(1);
  // EnsurePort hands back the existing port when that number is already present.
  EXPECT_EQ(d->EnsurePort(0), p0);
  EXPECT_TRUE(p0->IsActive());  // new ports start active

  // Each setter returns whether the value actually changed, so setting the same value twice
  // reports false the second time.
  EXPECT_TRUE(p0->SetAlarm(true));
  EXPECT_FALSE(p0->SetAlarm(true));
  EXPECT_TRUE(p0->SetAlarm(false));

  EXPECT_TRUE(p0->SetBlockOpening(true));
  EXPECT_TRUE(d->IsBlockOpening());
  // The device reports block opening while any of its ports has it set, and clears it only after
  // the last port clears it.
  p1->SetBlockOpening(true);
  p0->SetBlockOpening(false);
  EXPECT_TRUE(d->IsBlockOpening());
  p1->SetBlockOpening(false);
  EXPECT_FALSE(d->IsBlockOpening());
  EXPECT_FALSE(p0->JSON().contains("block_opening"));  // not part of the port's JSON
}

TEST(SchemeTable, OwnersFollowAddAndDelete) {
  auto scheme = DevicesScheme::New();
  auto a = NewRing();
  scheme->AddCircle(a);
  EXPECT_EQ(a->Scheme(), scheme);
  EXPECT_EQ(scheme->GetCircle("ring.2"), a);

  auto b = NewRing();  // same ID: replaces a
  scheme->AddCircle(b);
  EXPECT_EQ(scheme->GetCircle("ring.2"), b);
  EXPECT_EQ(a->Scheme(), nullptr);
  EXPECT_EQ(scheme->GetCircles().size(), 1u);

  // Deleting by record removes the entry only when that record is the one in the table, so the
  // stale a leaves b in place.
  scheme->DelCircle(a);  // no longer in the table: no effect
  EXPECT_EQ(scheme->GetCircle("ring.2"), b);
  scheme->DelCircle(b);
  EXPECT_EQ(scheme->GetCircle("ring.2"), nullptr);
  EXPECT_EQ(b->Scheme(), nullptr);
  // Deleting an ID that is not in the table has no effect.
  scheme->DelCircle("absent");
}

TEST(SchemeTable, ConcurrentAddAndDeleteKeepOwnerAndTableInStep) {
  // A circle is in the table exactly while it names the scheme as owner,
  // however adds and deletes of it interleave; checked after each round.
  auto scheme = DevicesScheme::New();
  auto circle = NewRing();
  for (int round = 0; round < 50; ++round) {
    std::thread adder([&] {
      for (int i = 0; i < 500; ++i) scheme->AddCircle(circle);
    });
    std::thread deleter([&] {
      for (int i = 0; i < 500; ++i) scheme->DelCircle(circle);
    });
    adder.join();
    deleter.join();
    // After both threads finish, table membership and the owner must agree, whichever call ran
    // last.
    ASSERT_EQ(scheme->GetCircle("ring.2") == circle, circle->Scheme() == scheme)
        << "round " << round;
  }
}

TEST(CircleClose, WakesSleepersAndEndsSignalQueues) {
  auto circle = NewRing();
  circle->MakeRequestQueues();
  // Before Close, WaitClosed returns false once its timeout runs out.
  EXPECT_FALSE(circle->WaitClosed(std::chrono::milliseconds(1)));
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = circle->WaitClosed(std::chrono::hours(1)); });
  // Once the circle closes, Receive on the update queue returns empty instead of blocking.
  std::thread listener([&] { EXPECT_FALSE(circle->NeedUpdate()->Receive().has_value()); });
  // The pause lets both threads start waiting before Close; if Close comes first, WaitClosed
  // returns at once, so the checks still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  circle->Close();
  sleeper.join();
  listener.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(circle->WaitClosed(std::chrono::hours(1)));  // at once once closed
}

TEST(SchemeTable, RecordsOfAnotherCircleAreRefused) {
  auto a = NewRing();
  auto b = NewRing();
  auto foreign = Device::New(b, nullptr, 5);
  // A device built on circle b is refused by circle a, so address 5 stays free.
  a->AddDevice(foreign);
  EXPECT_EQ(a->GetDevice(5), nullptr);
  auto d = AddDevice(a, 5);
  EXPECT_EQ(a->GetDevice(5), d);
  // A port built on the foreign device is refused the same way.
  d->AddPort(Port::New(foreign, 1));
  EXPECT_EQ(d->GetPort(1), nullptr);
  d->AddPort(Port::New(d, 1));
  ASSERT_NE(d->GetPort(1), nullptr);
  // Unlike the active port that EnsurePort makes, a port added through AddPort to a device that
  // was never found reads inactive.
  EXPECT_FALSE(d->GetPort(1)->IsActive());
  // DelDevice reports whether it removed anything, so the second call returns false.
  EXPECT_TRUE(a->DelDevice(5));
  EXPECT_FALSE(a->DelDevice(5));
}

TEST(RuntimeFlags, ReconnectStartsOnce) {
  auto circle = NewRing();
  // TryStartReconnect succeeds only while no reconnect is in progress, and it sets that flag
  // itself, so the second try fails until the flag is cleared.
  EXPECT_TRUE(circle->TryStartReconnect());
  EXPECT_FALSE(circle->TryStartReconnect());
  circle->SetReconnectInProgress(false);
  EXPECT_TRUE(circle->TryStartReconnect());

  // The restart queue exists only after MakeRequestQueues, and its capacity is zero.
  EXPECT_EQ(circle->NeedRestart(), nullptr);
  circle->MakeRequestQueues();
  ASSERT_NE(circle->NeedRestart(), nullptr);
  EXPECT_EQ(circle->NeedRestart()->Capacity(), 0u);
}

}  // namespace
}  // namespace velmor::types
