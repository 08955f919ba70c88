// Circle runtime paths that need no converter: a UDP ring that cannot split,
// circles without link session, and the bounded stop.
#include <gtest/gtest.h>

#include "converter/peer.h"
#include "converter/transports.h"
#include "processors/circles/circles.h"
#include "processors/circles/fallback/fallback.h"
#include "processors/scheme/scheme.h"
#include "processors/testing/event_sink.h"

namespace velmor::processors::circles {
namespace {

using namespace std::chrono_literals;
using testing::EventSink;
using testing::Is;

std::shared_ptr<types::Circle> NewCircle(std::string type, std::string addr1, std::string addr2,
                                         util::Duration timeout = 50ms) {
  types::BaseCircle base;
  base.ID = "c1";
  base.Type = std::move(type);
  base.Ports[0] =
      converter::CirclePort{std::move(addr1), timeout, converter::PortType::kTX, std::nullopt};
  base.Ports[1] =
      converter::CirclePort{std::move(addr2), timeout, converter::PortType::kRX, std::nullopt};
  auto circle = types::Circle::New(base);
  circle->Enable();
  circle->Found();
  return circle;
}

class FallbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events::Init(nullptr); }
};

TEST_F(FallbackTest, SplitModeObstacleOnlyForUDPPortsSharingALocalPort) {
  struct Case {
    const char* type;
    const char* addr1;
    const char* addr2;
    bool blocked;
  } cases[] = {
      {"udp", "127.0.0.2:4001", "127.0.0.2:4001", true},
      {"udp", "127.0.0.2:4001", "127.0.0.3:4001", true},  // both listen on 4001 locally
      {"udp", "127.0.0.2:4001", "127.0.0.2:4002", false},
      {"tcp-server", "127.0.0.1:4001", "127.0.0.1:4001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.addr1 + " " + c.addr2);
    EXPECT_EQ(!fallback::SplitModeObstacle(*NewCircle(c.type, c.addr1, c.addr2)).empty(),
              c.blocked);
  }
}

TEST_F(FallbackTest, UDPRingThatCannotSplitStaysInRingModeAndReportsOnce) {
  EventSink sink;
  auto circle = NewCircle("udp", "127.0.0.2:4001", "127.0.0.2:4001");
  circle->SetRestoreBrokenPeriod(20ms);
  fallback::CircleBroken(circle);
  EXPECT_TRUE(circle->IsBroken());
  EXPECT_TRUE(circle->IsActive());  // status polls go on
  EXPECT_FALSE(circle->IsReconnectInProgress());
  const auto ports = circle->Ports();
  EXPECT_EQ(ports[0]->Type, converter::PortType::kTX);
  EXPECT_EQ(ports[1]->Type, converter::PortType::kRX);
  EXPECT_TRUE(circle->GetStatus().String().starts_with("broken: split mode impossible: "))
      << circle->GetStatus().String();
  EXPECT_EQ(sink.WaitFor(Is("circle broken", "Circle is broken")).size(), 1u);
  // The restore watcher checks the ring in ring mode, without reconnecting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(circle->IsReconnectInProgress());
  EXPECT_EQ(circle->Ports()[0]->Type, converter::PortType::kTX);
  circle->Close();
}

TEST_F(FallbackTest, CircleWithoutLinkFailsAtOnce) {
  auto circle = NewCircle("tcp-server", "127.0.0.1:1", "127.0.0.1:2");
  const auto err = Update(circle, 1, 254);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.AsVelmorError()->ErrType(), verrors::kCircleConnectionNil);
  EXPECT_FALSE(circle->IsFindDevicesProgress());
  // The reconnect loop cannot guess a kind either: it ends at once and
  // leaves the status that says why.
  circle->SetStatus(types::CircleStatus::Format(types::kStatusUnableToConnect, "%s",
                                                "unknown converter type (x)"));
  fallback::Reconnect(circle);
  EXPECT_EQ(circle->GetStatus(), "unable to connect: unknown converter type (x)");
  EXPECT_FALSE(circle->IsReconnectInProgress());
}

TEST_F(FallbackTest, UnknownKindStartsNothing) {
  auto circle = NewCircle("serial", "/dev/ttyS0", "/dev/ttyS1");
  const auto err = Init(circle);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.AsVelmorError()->ErrType(), verrors::kUnknownDevice);
  EXPECT_EQ(err.String(), "unknown converter type (serial)");
  EXPECT_EQ(circle->GetConnection(), nullptr);
  EXPECT_EQ(circle->NeedRestart(), nullptr);
}

TEST_F(FallbackTest, ReconnectRetriesUntilTheCircleIsClosed) {
  // Nothing listens on port 1 of loopback: every connect fails at once.
  auto circle = NewCircle("tcp-server", "127.0.0.1:1", "127.0.0.1:1", 20ms);
  circle->SetConnection(converter::NewTCPServerCircle(*circle->Ports()[0], *circle->Ports()[1]));
  std::thread loop([&] { fallback::Reconnect(circle); });
  for (int i = 0; i < 200 && !circle->GetStatus().String().starts_with("unable to connect: ");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(circle->GetStatus().String().starts_with("unable to connect: "))
      << circle->GetStatus().String();
  fallback::Reconnect(circle);  // a second request while one runs returns at once
  const auto closing = std::chrono::steady_clock::now();
  circle->Close();
  loop.join();
  // The 1 s pause between attempts ends with the circle (bound only catches a hang).
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 900ms);
}

// A converter that dials the service ("tcp-client") is back when it has
// dialled in, not when the service listens again: until then the circle
// stays lost and nothing says the reconnect succeeded.
TEST_F(FallbackTest, LostTCPClientLinkIsBackOnlyWhenTheConverterDialsIn) {
  EventSink sink;
  const int tx = converter::testing::FreeTCPPort();
  const int rx = converter::testing::FreeTCPPort();
  auto circle =
      NewCircle("tcp-client", "127.0.0.1:" + std::to_string(tx), "127.0.0.1:" + std::to_string(rx));
  circle->SetConnection(converter::NewTCPCLient(*circle->Ports()[0], *circle->Ports()[1]));
  std::thread loop([&] { fallback::Reconnect(circle, fallback::Cause::kLinkLost); });
  EXPECT_EQ(sink.WaitFor(Is("device missing", "Unable to update circle")).size(), 1u);

  // Listening again, nobody dialled in: still lost (what a page shows).
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(circle->IsReconnectInProgress());
  EXPECT_FALSE(circle->IsActive());
  EXPECT_EQ(circle->GetStatus(), "not connected");
  EXPECT_TRUE(sink.Matching(Is("normal state", "Circle reconnect successful")).empty());

  converter::testing::FrameSocket out = converter::testing::DialTCP(tx);
  converter::testing::FrameSocket in = converter::testing::DialTCP(rx);
  loop.join();
  EXPECT_EQ(sink.WaitFor(Is("normal state", "Circle reconnect successful")).size(), 1u);
  EXPECT_TRUE(circle->IsActive());
  circle->Close();
}

// A start while the converter that dials the service is away fails like a
// refused connection, so that the caller's reconnect loop reports the lost
// link; its workers and listener are in place for the converter to dial in.
TEST_F(FallbackTest, TCPClientStartWithoutItsConverterFails) {
  auto circle =
      NewCircle("tcp-client", "127.0.0.1:" + std::to_string(converter::testing::FreeTCPPort()),
                "127.0.0.1:" + std::to_string(converter::testing::FreeTCPPort()));
  const auto err = Init(circle);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "unable to connect: converter not connected");
  EXPECT_NE(circle->GetConnection(), nullptr);
  EXPECT_FALSE(circle->IsBroken());  // nobody there is no cut ring
  circle->Close();
}

TEST(StopScheme, WaitPerCircleIsFirstPortTimeOutTimesDevicesPlusOneCapped) {
  struct Case {
    util::Duration timeout;
    int devices;
    util::Duration want;
  } cases[] = {
      {200ms, 4, 1s},
      {500ms, 3, 2s},
      {1s, 0, 1s},
      {2s, 63, scheme::kMaxStopWait},
  };
  for (const auto& c : cases) {
    auto circle = NewCircle("tcp-server", "127.0.0.1:1", "127.0.0.1:2", c.timeout);
    for (int a = 1; a <= c.devices; ++a)
      circle->AddDevice(types::Device::New(circle, nullptr, static_cast<std::uint8_t>(a)));
    EXPECT_EQ(scheme::StopWait(*circle), c.want) << c.devices;
  }
}

}  // namespace
}  // namespace velmor::processors::circles
