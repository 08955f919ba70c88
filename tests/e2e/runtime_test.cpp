// The runtime against velmorsim and PostgreSQL: discovery, status events,
// presence, ring cut and repair, reconnects, disabled and unknown circles,
// and the command runner.
#include "processors/alarms/alarms.h"
#include "processors/api/circle_update.h"
#include "processors/commands/commands.h"
#include "runtime_fixture.h"
#include "types/event.h"
#include "types/event_type.h"

namespace velmor::e2e {
namespace {

using Json = util::Json;

// One device of each family at addresses 1..7.
const std::vector<std::string> kFamilies = {"1:KB", "2:S1",       "3:S4", "4:T1",
                                            "5:T2", "6:Q:fw=5.5", "7:S2"};

TEST_F(RuntimeTest, DiscoveryStatusEventsAndPresence) {
  auto sim = StartSim(kFamilies);
  auto circle = StartCircle(StoreCircle("fam", *sim, 7), 7);
  EXPECT_EQ(WaitStored({"device found", "Found new device"}, "fam", 7), 7u);
  EXPECT_EQ(circle->GetDevices().size(), 7u);
  EXPECT_EQ(circle->GetDevice(6)->Type(), "Velmor-Q");

  // An alarm bit gives one event, its clearing one "normal state".
  const StoredMatch alarm{"alarm", "Alarm state", 2},
      normal{"normal state", "Normal state after alarm", 2};
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "status"}, {"addr", 2}, {"values", Json::array({1})}})));
  EXPECT_EQ(WaitStored(alarm, "fam"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return circle->GetStatus() == types::kStatusDeviceProblem; }));
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "status"}, {"addr", 2}, {"values", Json::array({0})}})));
  EXPECT_EQ(WaitStored(normal, "fam"), 1u);
  std::this_thread::sleep_for(5 * kStatusPeriod);  // later polls add nothing
  EXPECT_EQ(Stored(alarm, "fam").size(), 1u);
  EXPECT_EQ(Stored(normal, "fam").size(), 1u);

  // A silenced device goes missing and is found when it answers again.
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "silence"}, {"addr", 3}, {"on", true}})));
  EXPECT_EQ(WaitStored({"device missing", "Unable to update device status", 3}, "fam"), 1u);
  EXPECT_FALSE(circle->GetDevice(3)->IsActive());
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "silence"}, {"addr", 3}, {"on", false}})));
  EXPECT_EQ(WaitStored({"device found", "Device found", 3}, "fam"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return circle->GetDevice(3)->IsActive(); }));

  // Another model at a known address: reported, the record keeps its model.
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "model"}, {"addr", 7}, {"model", "T2"}})));
  processors::circles::Update(circle, 7, 7);
  EXPECT_EQ(WaitStored({"device missing", "Device changed", 7}, "fam"), 1u);
  EXPECT_EQ(circle->GetDevice(7)->Type(), "Velmor-S2");
}

TEST_F(RuntimeTest, RingCutSplitsAndRepairRestores) {
  auto sim = StartSim({"1:S1", "2:S1", "3:S1", "4:S1"});
  auto circle = StartCircle(StoreCircle("cut", *sim, 4), 4);
  ASSERT_EQ(circle->GetDevices().size(), 4u);
  // Each restore attempt reconnects twice, and a reconnect marks every device
  // missing until its next poll: leave the polls room between attempts.
  circle->SetRestoreBrokenPeriod(2s);

  ASSERT_TRUE(Ok(sim->Control({{"cmd", "cut"}, {"after", 2}})));
  EXPECT_EQ(WaitStored({"circle broken", "Circle is broken"}, "cut"), 1u);
  const auto ports = circle->JSON()["ports"];
  EXPECT_EQ(ports[0]["type"], 1);  // TRX
  EXPECT_EQ(ports[1]["type"], 1);
  // Devices on both sides of the cut stay polled.
  for (const int addr : {1, 4}) {
    ASSERT_TRUE(
        Ok(sim->Control({{"cmd", "status"}, {"addr", addr}, {"values", Json::array({1})}})));
    EXPECT_EQ(WaitStored({"alarm", "Alarm state", addr}, "cut"), 1u) << addr;
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return circle->GetDevice(4)->IsActive() && circle->GetDevice(1)->IsActive(); }));

  ASSERT_TRUE(Ok(sim->Control({{"cmd", "repair"}})));
  EXPECT_EQ(WaitStored({"broken circle restored", "Broken circle restored"}, "cut"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !circle->IsBroken(); }));
  const auto restored = circle->JSON()["ports"];
  EXPECT_EQ(restored[0]["type"], 3);  // TX
  EXPECT_EQ(restored[1]["type"], 2);  // RX
  EXPECT_EQ(Stored({"circle broken", "Circle is broken"}, "cut").size(), 1u);
}

// Alarms listed from before a start whose conditions ended while nobody
// polled: a whole ring and a normal device publish no change, so the first
// ring check and the first poll clear them.
TEST_F(RuntimeTest, AlarmsThatEndedBeforeTheStartClearAtTheFirstPoll) {
  ASSERT_FALSE(processors::alarms::Init(types::model::Shared()));
  auto* alarms = processors::alarms::Get();
  ASSERT_NE(alarms, nullptr);
  struct Listed {
    std::string_view kind;
    std::uint8_t device;
  };
  for (const Listed l : {Listed{types::kEventCircleBroken, 0}, Listed{types::kEventAlarm, 1}}) {
    types::Event e;
    e.Time = util::Time::Now();
    e.Type = l.kind;
    e.CircleID = "mended";
    e.DeviceID = l.device;
    alarms->OnEvent(e);
  }
  const auto active = [&] {
    std::vector<std::string> kinds;
    for (const auto& a : alarms->List()) {
      if (a.Point.CircleID == "mended" && a.State.Active) kinds.push_back(a.Point.Kind);
    }
    return kinds;
  };
  ASSERT_EQ(active().size(), 2u);

  auto sim = StartSim({"1:S1", "2:S1"});
  auto circle = StartCircle(StoreCircle("mended", *sim, 2), 2);
  EXPECT_TRUE(WaitUntil([&] { return active().empty(); })) << active().size();
}

TEST_F(RuntimeTest, DroppedConverterConnectionReconnects) {
  auto sim = StartSim({"1:S1", "2:T2"});
  auto circle = StartCircle(StoreCircle("drop", *sim, 2), 2);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "drop"}, {"port", 1}})));
  EXPECT_EQ(WaitStored({"normal state", "Circle reconnect successful"}, "drop"), 1u);
  // Polling goes on over the new link.
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "status"}, {"addr", 1}, {"values", Json::array({1})}})));
  EXPECT_EQ(WaitStored({"alarm", "Alarm state", 1}, "drop"), 1u);
}

TEST_F(RuntimeTest, DisabledCircleStaysConnectedButUnpolled) {
  auto sim = StartSim({"1:S1"});
  auto circle = StartCircle(StoreCircle("off", *sim, 1, false), 1);
  EXPECT_FALSE(circle->IsEnabled());
  ASSERT_EQ(circle->GetDevices().size(), 1u);
  ASSERT_TRUE(Ok(sim->Control({{"cmd", "status"}, {"addr", 1}, {"values", Json::array({1})}})));
  std::this_thread::sleep_for(10 * kStatusPeriod);
  EXPECT_TRUE(Stored({"alarm", "Alarm state", 1}, "off").empty());
  const auto list = sim->Control({{"cmd", "list"}});
  EXPECT_EQ(list["port_connected"], Json::array({true, true})) << list.dump();
}

TEST_F(RuntimeTest, CommandRunnerDrivesDevicesAndPublishesRemoteControl) {
  auto sim = StartSim({"1:KB", "6:Q:fw=5.5"});
  auto circle = StartCircle(StoreCircle("cmd", *sim, 6), 6);
  ASSERT_EQ(circle->GetDevices().size(), 2u);

  auto run = processors::commands::Run({"cmd", 6, "RemoteControl", {}});
  ASSERT_TRUE(run) << run.error().String();
  EXPECT_TRUE(run->OutArg.is_null());
  EXPECT_EQ(WaitStored({"remote control", "remote control starts", 6}, "cmd"), 1u);
  // The simulated Q reports remote control on its channels for a while.
  EXPECT_TRUE(WaitUntil([&] {
    return circle->GetDevice(6)->GetPort(0)->GetSignals() == "remote control";
  })) << circle->GetDevice(6)->GetPort(0)->GetSignals();

  // A KB relay switched on shows on its slot.
  run = processors::commands::Run({"cmd", 1, "RelayOn", {Json(2), Json(10), Json(0)}});
  ASSERT_TRUE(run) << run.error().String();
  EXPECT_TRUE(WaitUntil([&] {
    return circle->GetDevice(1)->GetPort(1)->GetSignals() == "relay on";
  })) << circle->GetDevice(1)->GetPort(1)->GetSignals();

  // Failures publish nothing.
  EXPECT_FALSE(processors::commands::Run({"cmd", 9, "RemoteControl", {}}));
  EXPECT_FALSE(processors::commands::Run({"nope", 6, "RemoteControl", {}}));
  EXPECT_EQ(Stored({"remote control", "remote control starts"}, "cmd").size(), 1u);
}

// Replacements of one circle that come at once, then its deletion: every
// circle made on the way ends closed, none keeps polling the converter.
TEST_F(RuntimeTest, ConcurrentReplacementsLeaveNoCircleRunning) {
  auto sim = StartSim({"1:S1"});
  const auto stored = StoreCircle("twin", *sim, 1);
  std::vector<std::shared_ptr<types::Circle>> made;
  for (int i = 0; i < 4; ++i) made.push_back(types::Circle::New(stored->Base()));
  const auto any_host = [](const std::string&) { return verrors::Error(); };
  {
    std::vector<std::jthread> requests;
    for (const auto& circle : made) {
      requests.emplace_back([&, circle] {
        EXPECT_FALSE(
            processors::api::UpdateCircle(*model, processors::scheme::Get(), circle, any_host));
      });
    }
  }
  const auto live = processors::scheme::Get()->GetCircle("twin");
  ASSERT_NE(live, nullptr);
  for (const auto& circle : made) EXPECT_EQ(circle->IsClosed(), circle != live);
  ASSERT_FALSE(processors::api::DeleteCircle(*model, processors::scheme::Get(), "twin"));
  for (const auto& circle : made) EXPECT_TRUE(circle->IsClosed());
  // The start workers of the closed circles end once they see them closed;
  // leave them that moment before the process ends.
  std::this_thread::sleep_for(1s);
}

TEST_F(RuntimeTest, SchemeStartKeepsUnknownKindWithItsStatus) {
  // The start of the service: every stored circle, the unknown kind included.
  for (const auto& c : model->GetCircles().value) ASSERT_FALSE(model->DelCircle(*c));
  types::BaseCircle base;
  base.ID = "odd";
  base.Type = "serial";
  base.Ports[0] =
      converter::CirclePort{"/dev/null", kPortTimeout, converter::PortType::kTRX, std::nullopt};
  auto odd = types::Circle::New(base);
  ASSERT_FALSE(model->PutCircle(*odd));
  ASSERT_FALSE(processors::scheme::Init());
  const auto live = processors::scheme::Get()->GetCircle("odd");
  ASSERT_NE(live, nullptr);
  circles_.push_back(live);
  // The reconnect worker started for it ends at once and leaves the status.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live->GetStatus().String(), "unable to connect: unknown converter type (serial)");
  std::string text;
  ASSERT_FALSE(processors::scheme::WriteJSON(true, false, [&](std::string_view piece) {
    text += piece;
    return verrors::Error();
  }));
  EXPECT_EQ(util::Json::parse(text)["circles"]["odd"]["status"],
            "unable to connect: unknown converter type (serial)");
}

}  // namespace
}  // namespace velmor::e2e
