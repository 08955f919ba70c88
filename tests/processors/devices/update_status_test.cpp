// A device's status poll: status bytes become port flags, signals texts and
// exactly one event per change.
#include "processors/devices/update_status.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "devices/find.h"
#include "devices/testing/fake_ring.h"
#include "processors/alarms/alarms.h"
#include "processors/testing/event_sink.h"
#include "types/circle.h"
#include "types/device.h"
#include "types/event.h"
#include "types/event_type.h"

namespace velmor::processors::devices {
namespace {

using namespace std::chrono_literals;
using testing::EventSink;
using testing::Is;
using ::velmor::devices::testing::FakeRing;
using ::velmor::devices::types::Signal;

// Type codes handed to the driver factory; the tests below use kS1 with port 0 only and kQ with
// ports 0 to 3.
constexpr std::uint8_t kS1 = 21, kQ = 43;
// The ring address every test device answers at, and the DeviceID that the expected events and
// alarm entries carry.
constexpr std::uint8_t kAddr = 5;

// Each test gets a fresh fake ring whose only reply, to command 4, is whatever Answer last stored,
// so a test steers a device's status poll by changing one byte vector.
class UpdateStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events::Init(nullptr); }

  void SetUp() override {
    ring = std::make_unique<FakeRing>(
        [this](const ::velmor::devices::testing::Frame& f) -> std::optional<std::string> {
          std::lock_guard lock(mu);
          // An empty status gives no reply at all, and UpdateStatus turns that into kNoReply (see
          // SilentDeviceChangesNothing).
          if (f.cmd != 4 || status.empty()) return std::nullopt;  // empty: the device is silent
          return ::velmor::devices::testing::Ok(4, status);
        },
        50ms);
    // Asserting here stops the test before any device is built on a ring that did not come up.
    ASSERT_TRUE(ring->Connected());
  }
  void TearDown() override { ring.reset(); }

  // Each call replaces `circle` with a new circle "c1", so a device never shares its circle with
  // one from an earlier case in the same test.
  std::shared_ptr<types::Device> NewDevice(std::uint8_t type) {
    types::BaseCircle base;
    base.ID = "c1";
    circle = types::Circle::New(base);
    auto driver =
        ::velmor::devices::NewDevice(ring->Circle(), ::velmor::devices::types::Type(type), kAddr);
    EXPECT_TRUE(driver.has_value());
    auto device = types::Device::FromDriver(circle, *driver);
    circle->AddDevice(device);
    device->Found();
    return device;
  }
  // Sets the reply for every poll that follows; an empty vector makes the device silent from then
  // on.
  void Answer(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu);
    status = std::move(bytes);
  }

  // Both the test thread and the ring's responder reach `status`, so every read and write takes
  // this lock.
  std::mutex mu;  // guards status
  std::vector<std::uint8_t> status;
  std::unique_ptr<FakeRing> ring;
  std::shared_ptr<types::Circle> circle;
};

// Byte 1 raises one alarm event; polling again with the same byte publishes nothing; byte 0 then
// publishes exactly one normal-state event.
TEST_F(UpdateStatusTest, AlarmRaisedOnceThenCleared) {
  EventSink sink;
  auto device = NewDevice(kS1);
  const auto alarm = Is("alarm", "Alarm state", kAddr, 0);
  const auto normal = Is("normal state", "Normal state after alarm", kAddr, 0);

  Answer({1});
  ASSERT_FALSE(UpdateStatus(device));
  EXPECT_EQ(sink.WaitFor(alarm).size(), 1u);
  EXPECT_TRUE(device->GetPort(0)->State().Alarm);
  EXPECT_EQ(device->GetPort(0)->GetSignals(), "alarm");

  ASSERT_FALSE(UpdateStatus(device));  // unchanged: nothing new
  Answer({0});
  ASSERT_FALSE(UpdateStatus(device));
  EXPECT_EQ(sink.WaitFor(normal).size(), 1u);
  // Matching does not wait, so this pause lets any late duplicate reach the sink before the counts
  // are taken.
  std::this_thread::sleep_for(200ms);  // late duplicates would show by now
  EXPECT_EQ(sink.Matching(alarm).size(), 1u);
  EXPECT_EQ(sink.Matching(normal).size(), 1u);
  EXPECT_FALSE(device->GetPort(0)->State().Alarm);
  EXPECT_EQ(device->GetPort(0)->GetSignals(), "normal");
}

// Alarms listed before a restart whose conditions ended while nobody polled:
// a new port starts normal, so the first poll publishes no change, and the
// listed alarms clear there. They stay listed until acknowledged.
TEST_F(UpdateStatusTest, AlarmsThatEndedUnpolledClearAtTheFirstPoll) {
  // The list is filled through OnEvent directly, standing for the alarms recorded before a
  // restart, before the device exists.
  ASSERT_FALSE(alarms::Init(nullptr));
  auto* list = alarms::Get();
  ASSERT_NE(list, nullptr);
  for (const auto kind : {types::kEventAlarm, types::kEventBlockOpening, types::kEventFault}) {
    types::Event e;
    e.Time = util::Time::Now();
    e.Type = kind;
    e.CircleID = "c1";
    e.DeviceID = kAddr;
    list->OnEvent(e);
  }
  // Another device's alarm is not this poll's business.
  types::Event other;
  other.Time = util::Time::Now();
  other.Type = types::kEventAlarm;
  other.CircleID = "c1";
  other.DeviceID = kAddr + 1;
  list->OnEvent(other);

  // The device's first poll answers 0, which matches a new port's normal start, so no change is
  // published; the test checks the list alone.
  auto device = NewDevice(kS1);
  Answer({0});
  ASSERT_FALSE(UpdateStatus(device));
  // Keyed by (device, kind) so the check does not depend on the order List returns.
  std::map<std::pair<int, std::string>, bool> active;
  for (const auto& a : list->List()) {
    EXPECT_FALSE(a.State.Acknowledged) << a.Point.Kind;
    active[{a.Point.DeviceID, a.Point.Kind}] = a.State.Active;
  }
  const std::map<std::pair<int, std::string>, bool> want = {{{kAddr, "alarm"}, false},
                                                            {{kAddr, "block opening"}, false},
                                                            {{kAddr, "fault"}, false},
                                                            {{kAddr + 1, "alarm"}, true}};
  EXPECT_EQ(active, want);
}

TEST_F(UpdateStatusTest, SilentDeviceChangesNothing) {
  auto device = NewDevice(kS1);
  Answer({1});
  ASSERT_FALSE(UpdateStatus(device));
  // The snapshot is taken after a successful poll, so the comparison shows that the failed poll
  // left the port exactly as it was.
  const auto before = device->GetPort(0)->State();
  Answer({});
  const auto err = UpdateStatus(device);
  ASSERT_TRUE(err);
  ASSERT_NE(err.AsVelmorError(), nullptr);
  EXPECT_EQ(err.AsVelmorError()->ErrType(), verrors::kNoReply);
  EXPECT_EQ(device->GetPort(0)->State(), before);
}

// PortSignals applies one status byte to one port without polling; the table pins the text and
// each flag, for example byte 9 on a kS1 port sets both Alarm and Off while the text names only
// the disabled channel.
TEST_F(UpdateStatusTest, SignalsTextAndFlags) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t port;
    std::uint8_t byte;
    std::string signals;
    bool alarm, fault, off, cable_break, short_circuit;
  } cases[] = {
      {"normal alone", kS1, 0, 0, "normal", false, false, false, false, false},
      {"off hides alarm", kS1, 0, 9, "channel is disabled", true, false, true, false, false},
      {"normal dropped beside fault", kQ, 2, 2, "fault", false, true, false, false, false},
      {"alarm and fault", kQ, 1, 3, "alarm, fault", true, true, false, false, false},
      {"short circuit and break", kQ, 3, 36, "cable break, cable short circuit", false, false,
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NewDevice(c.type);
    PortSignals(device, c.port, Signal(c.byte));
    const auto state = device->GetPort(c.port)->State();
    EXPECT_EQ(state.Signals, c.signals);
    EXPECT_EQ(state.Alarm, c.alarm);
    EXPECT_EQ(state.Fault, c.fault);
    EXPECT_EQ(state.Off, c.off);
    EXPECT_EQ(state.CableBreak, c.cable_break);
    EXPECT_EQ(state.CableShortCircuit, c.short_circuit);
    EXPECT_TRUE(state.Active);
  }
}

// A T port's short circuit (24) is one condition: no "off" flag and no case
// open beside it, on the port, the device and in the events.
TEST_F(UpdateStatusTest, TShortCircuitIsOneMeaning) {
  constexpr std::uint8_t kT = 76;  // the family: the driver probes the status
  struct Case {
    std::uint8_t byte;
    std::string signals;
    bool off, block_opening, short_circuit;
  } cases[] = {
      {24, "cable short circuit", false, false, true},
      {16, "block opening", false, true, false},
      {8, "off", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    EventSink sink;
    // The reply is set before NewDevice because the driver probes the status while the device is
    // made.
    Answer({0, 0});
    auto device = NewDevice(kT);
    PortSignals(device, 0, Signal(c.byte));
    const auto state = device->GetPort(0)->State();
    EXPECT_EQ(state.Signals, c.signals);
    EXPECT_EQ(state.Off, c.off);
    EXPECT_EQ(state.BlockOpening, c.block_opening);
    EXPECT_EQ(device->IsBlockOpening(), c.block_opening);
    EXPECT_EQ(state.CableShortCircuit, c.short_circuit);
    const auto shorts = Is("cable short circuit", "Cable short circuit state", kAddr, 0);
    // Up to 20 s when the event is expected, only 200 ms when it must not come, so each absent
    // case costs a short wait.
    EXPECT_EQ(sink.WaitFor(shorts, 1, c.short_circuit ? 20s : 200ms).size(),
              c.short_circuit ? 1u : 0u);
    // Checked only after the wait above, so a block-opening event published by the same call has
    // had time to arrive.
    EXPECT_EQ(sink.Matching(Is("block opening", "Block opening state", kAddr)).size(),
              c.block_opening ? 1u : 0u);
  }
}

// Byte 16 on port 1 sets neither the port's flag nor the device's; only port 0 makes the device
// block opening, with one event naming port 0 and no Port object.
TEST_F(UpdateStatusTest, BlockOpeningCountsOnPortZeroOnly) {
  EventSink sink;
  auto device = NewDevice(kQ);
  PortSignals(device, 1, Signal(16));
  EXPECT_FALSE(device->GetPort(1)->State().BlockOpening);
  EXPECT_FALSE(device->IsBlockOpening());
  PortSignals(device, 0, Signal(16));
  EXPECT_TRUE(device->IsBlockOpening());
  const auto events = sink.WaitFor(Is("block opening", "Block opening state", kAddr));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Port, nullptr);  // the event names the device, no port
  EXPECT_EQ(events[0]->PortID, 0);
}

}  // namespace
}  // namespace velmor::processors::devices
