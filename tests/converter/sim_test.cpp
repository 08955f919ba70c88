// End to end against the simulator program: every circle kind, the ring
// check on a whole and a cut ring, failed answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

#include "converter/peer.h"
#include "converter/socket.h"
#include "converter/transports.h"
#include "velmorsim/sim_process.h"

namespace velmor::converter {
namespace {

using namespace std::chrono_literals;
using sim::testing::SimProcess;

std::string TypeOf(const verrors::Error& err) {
  const auto* v = err.AsVelmorError();
  return v ? v->ErrType() : "plain: " + err.String();
}

// Identification (command 100) of a generic device answers its type code 21
// and its address.
void ExpectIdentifies(Circle& circle, std::uint8_t addr) {
  const Reply r = circle.Send(NewCommand(100, addr));
  ASSERT_FALSE(r.Error()) << r.Error().String();
  ASSERT_FALSE(r.Check()) << r.Check().String();
  auto [bytes, err] = r.DecodeAsByteSlice();
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, (Bytes{100, 21, addr}));
}

TEST(SimulatorTest, EveryCircleKindReachesTheDevices) {
  detail::SetUDPPortSharing(true);  // the simulator is on this machine
  const int client_port = testing::FreeTCPPort();
  const std::string serial_path = "/tmp/velmor-link-test-" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::vector<std::string> sim_ports;
    // Builds the circle from the simulator's ready line.
    std::function<std::shared_ptr<Circle>(const SimProcess&)> make;
  };
  const CirclePort none{"", 0ns, PortType::kNone, std::nullopt};
  const Case cases[] = {
      {"tcp-server bus",
       {"--tcp-server", "127.0.0.1:0"},
       [&](const SimProcess& s) {
         return NewTCPServerCircle({s.PortAddr(0), 500ms, PortType::kTRX, {}}, none);
       }},
      {"tcp-server ring",
       {"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0"},
       [&](const SimProcess& s) {
         return NewTCPServerCircle({s.PortAddr(0), 500ms, PortType::kTX, {}},
                                   {s.PortAddr(1), 500ms, PortType::kRX, {}});
       }},
      {"tcp-client",
       {"--tcp-client", "127.0.0.1:" + std::to_string(client_port)},
       [&](const SimProcess&) {
         return NewTCPCLient(
             {"127.0.0.1:" + std::to_string(client_port), 500ms, PortType::kTRX, {}}, none);
       }},
      {"udp",
       {"--udp", "127.0.0.2:0"},
       [&](const SimProcess& s) {
         return NewUDPCircle({s.PortAddr(0), 500ms, PortType::kTRX, {}}, none);
       }},
      {"com-port",
       {"--serial", serial_path},
       [&](const SimProcess&) {
         return NewRS485Circle({serial_path, 500ms, PortType::kTRX, serial::Config{}}, none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.sim_ports;
    for (const char* d : {"--device", "5:generic", "--device", "7:generic"}) args.push_back(d);
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready()) << sim.ready_line();
    auto circle = c.make(sim);
    auto err = circle->Connect();
    ASSERT_FALSE(err) << err.String();
    if (c.name == "tcp-client") {
      std::this_thread::sleep_for(1s);  // the simulator dials again every 0.5 s
    }
    ExpectIdentifies(*circle, 5);
    ExpectIdentifies(*circle, 7);
    circle->Close();
    EXPECT_EQ(sim.Stop(), 0);
  }
}

TEST(SimulatorTest, RingCheckSeesACutAndARepair) {
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0", "--device",
                  "5:generic", "--device", "7:generic", "--control", "127.0.0.1:0"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  auto circle = NewTCPServerCircle({sim.PortAddr(0), 300ms, PortType::kTX, {}},
                                   {sim.PortAddr(1), 300ms, PortType::kRX, {}});
  ASSERT_FALSE(circle->Connect());
  EXPECT_FALSE(circle->CheckBrokenCircle());

  EXPECT_EQ(sim.Control({{"cmd", "cut"}, {"after", 1}})["ok"], true);
  EXPECT_EQ(TypeOf(circle->CheckBrokenCircle()), "no reply");
  EXPECT_EQ(TypeOf(circle->Send(NewCommand(100, 7)).Error()), "no reply");

  EXPECT_EQ(sim.Control({{"cmd", "repair"}})["ok"], true);
  EXPECT_FALSE(circle->CheckBrokenCircle());
  ExpectIdentifies(*circle, 7);
  circle->Close();
}

// The converter of a "tcp-client" circle dials in on its own schedule; a
// ring check made before it is there must wait for it, not find a cut ring.
TEST(SimulatorTest, RingCheckWaitsForTheConverterToDialIn) {
  const std::string tx = "127.0.0.1:" + std::to_string(testing::FreeTCPPort());
  const std::string rx = "127.0.0.1:" + std::to_string(testing::FreeTCPPort());
  SimProcess sim({"--tcp-client", tx, "--tcp-client", rx, "--device", "5:generic"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  auto circle = NewTCPCLient({tx, 300ms, PortType::kTX, {}}, {rx, 300ms, PortType::kRX, {}});
  ASSERT_FALSE(circle->Connect());
  EXPECT_FALSE(circle->CheckBrokenCircle());
  circle->Close();

  // Nobody dials in: the check still ends after its wait, and says the
  // converter is missing; a lost link is no cut ring.
  auto lonely = NewTCPCLient(
      {"127.0.0.1:" + std::to_string(testing::FreeTCPPort()), 300ms, PortType::kTX, {}},
      {"127.0.0.1:" + std::to_string(testing::FreeTCPPort()), 300ms, PortType::kRX, {}});
  ASSERT_FALSE(lonely->Connect());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(TypeOf(lonely->CheckBrokenCircle()), verrors::kCircleConnectionNil);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  lonely->Close();
}

TEST(SimulatorTest, FailedAnswersThenSuccess) {
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--device", "5:generic:fail=3"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  auto circle = NewTCPServerCircle({sim.PortAddr(0), 300ms, PortType::kTRX, {}}, {});
  ASSERT_FALSE(circle->Connect());
  ExpectIdentifies(*circle, 5);
  int failed = 0;
  while (true) {
    auto e = circle->Errors()->Receive(200ms);
    if (e.status != util::ChannelStatus::kOk) break;
    if (TypeOf(*e.item) == "unsuccessful answer from device") ++failed;
  }
  EXPECT_EQ(failed, 3);
  circle->Close();
}

// The amplitude answer of a T device is 20 bytes long: it arrives whole
// whether the converter sends it in one datagram or in pieces of 16 bytes.
TEST(SimulatorTest, UDPRepliesOfAnyLengthInAnyNumberOfDatagrams) {
  detail::SetUDPPortSharing(true);
  for (const char* chunk : {"0", "16"}) {
    SCOPED_TRACE(chunk);
    SimProcess sim({"--udp", "127.0.0.2:0", "--udp-chunk", chunk, "--device", "4:T2"});
    ASSERT_TRUE(sim.ready()) << sim.ready_line();
    auto circle = NewUDPCircle({sim.PortAddr(0), 500ms, PortType::kTRX, {}}, {});
    ASSERT_FALSE(circle->Connect());
    const Reply r = circle->Send(NewCommand(11, 4, 0));
    ASSERT_FALSE(r.Error()) << r.Error().String();
    EXPECT_EQ(r.Raw().size(), 20u);
    auto [bytes, err] = r.DecodeAsByteSlice();
    EXPECT_FALSE(err);
    EXPECT_EQ(bytes, (Bytes{11, 0xe8, 0x03, 0xf4, 0x01, 5, 4, 1}));
    circle->Close();
  }
}

// Device 5 answers 22 ms after the reply wait is over; the answer must not
// complete the next command, to device 7, which has the same command ID.
TEST(SimulatorTest, LateAnswerIsDiscardedAndCounted) {
  constexpr auto kWait = 150ms;
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--device", "5:generic:latency=172ms", "--device",
                  "7:generic:latency=30ms"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  auto circle = NewTCPServerCircle({sim.PortAddr(0), kWait, PortType::kTRX, {}}, {});
  ASSERT_FALSE(circle->Connect());
  circle->SetMaxRetryCount(1);
  EXPECT_EQ(TypeOf(circle->Send(NewCommand(100, 5)).Error()), "no reply");
  ExpectIdentifies(*circle, 7);
  const LinkStats stats = circle->Stats();
  EXPECT_EQ(stats.commands, 2u);
  EXPECT_EQ(stats.no_reply, 1u);
  EXPECT_EQ(stats.late_replies, 1u);
  circle->Close();
}

}  // namespace
}  // namespace velmor::converter
