/*
 * Drives a VelmorKB at address 4 through a fake ring that records each sent frame and answers from
 * a script or handler. The tests fix the frames each command sends, the checks that refuse input
 * before anything goes out, how replies decode and which short ones fail, how options are read
 * from the configuration byte and written back, and the shape of the named command catalogue.
 */
#include "devices/velmorkb/velmorkb.h"

#include <gtest/gtest.h>

#include "devices/testing/fake_ring.h"

namespace velmor::devices::velmorkb {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;
using Bytes = std::vector<std::uint8_t>;

// Every expected frame carries this address, so it must match the Init call.
constexpr std::uint8_t kAddr = 4;

struct VelmorKBTest : ::testing::Test {
  FakeRing ring;
  VelmorKB dev;
  void SetUp() override {
    ASSERT_TRUE(ring.Connected());
    dev.Init(ring.Circle(), kAddr);
  }
};

// Narrows a generic error to the device error so its type and fields can be checked; callers
// assert it is non-null first.
const verrors::VelmorError* V(const verrors::Error& e) { return e.AsVelmorError(); }

TEST_F(VelmorKBTest, InitSetsTheTypeCode) {
  // Init alone fixes type code 1 and the KB signal table, so bit 4 answers as relay on and not as
  // a cable break.
  EXPECT_EQ(dev.Type().Byte(), 1);
  EXPECT_EQ(dev.Signals().at(types::Signal(8)), "empty slot");
  EXPECT_TRUE(dev.SignalIsRelayOn(types::Signal(4)));
  EXPECT_FALSE(dev.SignalIsCableBreak(types::Signal(4)));
}

// The cases show rounding to the nearest odd multiple of the interval, ties going down: 250 over
// 100 gives 300, 200 gives 100, 299 over 7 gives 301. A zero timeout stays 0 and a zero interval
// leaves the timeout unchanged.
TEST(RoundRelayTimeoutTest, OddMultipleOfTheInterval) {
  struct Case {
    int timeout, interval, want;
  } cases[] = {
      {200, 100, 100}, {250, 100, 300}, {300, 100, 300}, {50, 100, 100},
      {0, 50, 0},      {120, 0, 120},   {100, 100, 100}, {299, 7, 301},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundRelayTimeout(c.timeout, c.interval), c.want) << c.timeout << "/" << c.interval;
  }
}

// RelayOn reads the configuration with command 5, checks the channel is an output, then sends
// command 40 as channel, rounded timeout and interval, 16 bits each low byte first: 250 becomes
// 300, sent as 0x2C, 1. Range and channel-number checks come before the read, so those cases send
// nothing. Here a channel passes when its two-bit field, channel 1 lowest, equals 2: 0x08 for
// channel 2, 0x80 for channel 4; 0x04 is refused.
TEST_F(VelmorKBTest, RelayOn) {
  struct Case {
    std::uint8_t config;  // channel configuration byte
    std::uint8_t ch;
    std::uint16_t timeout, interval;
    std::vector<Frame> sent;
    const char* error;  // nullptr: success
  } cases[] = {
      {0x08, 2, 200, 100, {{kAddr, 5, {}}, {kAddr, 40, {2, 0x64, 0, 0x64, 0}}}, nullptr},
      {0x08, 2, 250, 100, {{kAddr, 5, {}}, {kAddr, 40, {2, 0x2C, 1, 0x64, 0}}}, nullptr},
      {0x08, 2, 300, 100, {{kAddr, 5, {}}, {kAddr, 40, {2, 0x2C, 1, 0x64, 0}}}, nullptr},
      {0x08, 2, 50, 100, {{kAddr, 5, {}}, {kAddr, 40, {2, 0x64, 0, 0x64, 0}}}, nullptr},
      {0x08, 2, 0, 50, {{kAddr, 5, {}}, {kAddr, 40, {2, 0, 0, 50, 0}}}, nullptr},
      {0x08,
       2,
       301,
       50,
       {},
       "Timeout should be 0..300. Interval should be 0..120 : timeout 301, interval 50"},
      {0x08,
       2,
       100,
       121,
       {},
       "Timeout should be 0..300. Interval should be 0..120 : timeout 100, interval 121"},
      {0x04, 2, 100, 100, {{kAddr, 5, {}}}, "Channel 2 is not output"},
      {0x80, 4, 100, 100, {{kAddr, 5, {}}, {kAddr, 40, {4, 100, 0, 100, 0}}}, nullptr},
      {0x08, 0, 100, 100, {}, "Channel should be 1..4: 0"},
      {0x08, 5, 100, 100, {}, "Channel should be 1..4: 5"},
  };
  for (const auto& c : cases) {
    // The relay command itself gets no answer: silence counts as success.
    ring.SetHandler(Script().On(kAddr, 5, {c.config}).Handler());
    ring.ClearSent();
    auto err = dev.RelayOn(c.ch, c.timeout, c.interval);
    EXPECT_EQ(ring.Sent(), c.sent) << c.timeout << "/" << c.interval;
    if (c.error) {
      // Every refusal, even of the channel number, is an unexpected answer tagged with command 40.
      ASSERT_TRUE(V(err)) << c.error;
      EXPECT_TRUE(V(err)->IsType(verrors::kUnexpectedAnswer));
      EXPECT_EQ(err.String(), c.error);
      EXPECT_EQ(V(err)->Fields().at("cmd_id"), 40);
    } else {
      EXPECT_FALSE(err) << err.String();
    }
  }
}

// Without the configuration reply no relay frame is sent, and the silence becomes a no-reply
// error.
TEST_F(VelmorKBTest, RelayOnFailsWhenTheConfigurationCannotBeRead) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  auto err = dev.RelayOn(2, 100, 100);
  ASSERT_TRUE(V(err));
  EXPECT_TRUE(V(err)->IsType(verrors::kNoReply));
  EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 5, {}}}));
}

// Bounds must be multiples of 100 up to 4000 and go out as channel then value low byte first, 4000
// as 0xA0, 0x0F. AlarmRelayConfiguration shares RelayOn's ranges but does not round: 300 with 120
// is sent as 300.
TEST_F(VelmorKBTest, Setters) {
  struct Case {
    std::function<verrors::Error()> call;
    std::vector<Frame> sent;
    const char* error;
  } cases[] = {
      {[&] { return dev.SetLowerBound(1, 150); }, {}, "Bound value should be 0..4000 step 100"},
      {[&] { return dev.SetLowerBound(1, 4100); }, {}, "Bound value should be 0..4000 step 100"},
      {[&] { return dev.SetLowerBound(3, 4000); }, {{kAddr, 42, {3, 0xA0, 0x0F}}}, nullptr},
      {[&] { return dev.SetUpperBound(2, 0); }, {{kAddr, 43, {2, 0, 0}}}, nullptr},
      {[&] { return dev.SetTypeChannel(1, 2); }, {}, "Channel type must be 1 or 0"},
      {[&] { return dev.SetTypeChannel(1, 1); }, {{kAddr, 44, {1, 1}}}, nullptr},
      {[&] { return dev.AlarmRelayConfiguration(1, 2, 301, 0); },
       {},
       "Timeout should be 0..300. Interval should be 0..120"},
      {[&] { return dev.AlarmRelayConfiguration(1, 2, 300, 120); },
       {{kAddr, 45, {1, 2, 0x2C, 1, 120, 0}}},
       nullptr},
      {[&] { return dev.RelayInvert(3); }, {{kAddr, 46, {3}}}, nullptr},  // silence: success
  };
  // Link-only setters: an answer is enough, its content is not checked.
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    // RelayInvert is answered with silence and still succeeds.
    if (f.cmd == 46) return std::nullopt;
    return testing::Ok(f.cmd);
  });
  for (const auto& c : cases) {
    ring.ClearSent();
    auto err = c.call();
    EXPECT_EQ(ring.Sent(), c.sent);
    if (c.error) {
      EXPECT_EQ(err.String(), c.error);
    } else {
      EXPECT_FALSE(err) << err.String();
    }
  }
}

// Unlike RelayInvert, a bound setter treats silence as a no-reply error.
TEST_F(VelmorKBTest, LinkOnlySettersReportSilence) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  auto err = dev.SetLowerBound(1, 100);
  ASSERT_TRUE(V(err));
  EXPECT_TRUE(V(err)->IsType(verrors::kNoReply));
}

TEST_F(VelmorKBTest, Reads) {
  ring.SetHandler(Script()
                      .On(kAddr, 11, {1, 0, 2, 0, 0, 3, 4, 0, 5, 0})
                      .On(kAddr, 6, {0x10, 0x27, 0x34, 0x12, 9})
                      .On(kAddr, 41, {0xA0, 0x0F})
                      .Handler());
  auto board = dev.RequestInputBoardParameters(1);
  ASSERT_TRUE(board) << board.error().String();
  EXPECT_EQ(*board, std::tuple(1, 2, 3, 4, 5));
  EXPECT_EQ(ring.Sent().back(), (Frame{kAddr, 11, {1}}));
  // Two 16-bit values low byte first and one byte: 0x10, 0x27 is 10000 and 0x34, 0x12 is 4660.
  EXPECT_EQ(dev.ChannelParametersRequest(2).value(), std::tuple(10000, 4660, 9));
  EXPECT_EQ(dev.BoundsValueRequest(3).value(), 4000);
  // RunCommand reaches the same method by name with a list of arguments; the result dumps as a
  // JSON array.
  EXPECT_EQ(util::Dump(dev.RunCommand("RequestInputBoardParameters", {1}).value()), "[1,2,3,4,5]");
}

// Each reply is one byte shorter than in Reads, and a short reply is an error, not a partial
// value.
TEST_F(VelmorKBTest, ShortReadsAreErrors) {
  ring.SetHandler(Script()
                      .On(kAddr, 11, {1, 0, 2, 0, 0, 3, 4, 0, 5})
                      .On(kAddr, 6, {0x10, 0x27, 0x34, 0x12})
                      .On(kAddr, 41, {0xA0})
                      .On(0, 32, {})
                      .Handler());
  EXPECT_FALSE(dev.RequestInputBoardParameters(1));
  EXPECT_FALSE(dev.ChannelParametersRequest(1));
  EXPECT_FALSE(dev.BoundsValueRequest(1));
  // BlockNumberRequest is only sent from address 0, so the address changes before the empty reply
  // can be reached.
  dev.SetAddr(0);
  EXPECT_FALSE(dev.BlockNumberRequest());
}

TEST_F(VelmorKBTest, BlockNumberOnlyAtAddressZero) {
  ring.SetHandler(Script().On(0, 32, {7}).Handler());
  auto r = dev.BlockNumberRequest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "This command is available for device with address 0");
  EXPECT_TRUE(V(r.error())->IsType(verrors::kUnexpectedAnswer));
  EXPECT_EQ(V(r.error())->Fields().at("cmd_id"), 32);
  // The address check fails before any frame, as an unexpected answer tagged with command 32.
  EXPECT_TRUE(ring.Sent().empty());
  dev.SetAddr(0);
  EXPECT_EQ(dev.BlockNumberRequest().value(), 7);
}

TEST_F(VelmorKBTest, OptionsRoundTrip) {
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    // 0x1B holds two-bit fields 3, 2, 1, 0 for channels 1 to 4 from the lowest bits, as the JSON
    // below lists them.
    if (f.cmd == 5) return testing::Ok(5, {0x1B});
    return testing::Ok(f.cmd);
  });
  auto [set, err] = dev.GetOptions();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(set->JSONBytes(),
            R"({"ports":[{"channel_configuration":3},{"channel_configuration":2},)"
            R"({"channel_configuration":1},{"channel_configuration":0}]})");
  const auto port = set->Ports()[0]->Get("channel_configuration");
  EXPECT_EQ(port->Description, "Конфигурация канала");
  EXPECT_EQ(port->GetMethod, "ChannelConfigurationRequest");
  // An empty SetMethod marks the key read-only, which is why writing the read set back sends
  // nothing.
  EXPECT_EQ(port->SetMethod, "");

  // A read set writes nothing back.
  ring.ClearSent();
  EXPECT_FALSE(dev.SetOptions(*options::OptionsFromMap(util::Json::parse(set->JSONBytes()))));
  EXPECT_TRUE(ring.Sent().empty());

  auto write = options::OptionsFromMap(util::Json::parse(
      R"({"ports":[{"lower_bound":300,"upper_bound":3700},{"channel_type":1,"other":5}]})"));
  // Frames follow lower bound, upper bound, channel type; 300 goes as 0x2C, 0x01, 3700 as 0x74,
  // 0x0E, and the key other is skipped.
  EXPECT_FALSE(dev.SetOptions(*write));
  EXPECT_EQ(ring.Sent(),
            (std::vector<Frame>{
                {kAddr, 42, {1, 0x2C, 0x01}}, {kAddr, 43, {1, 0x74, 0x0E}}, {kAddr, 44, {2, 1}}}));

  // The first refused value ends the write.
  ring.ClearSent();
  auto bad = options::OptionsFromMap(
      util::Json::parse(R"({"ports":[{"lower_bound":150,"upper_bound":3700}]})"));
  // 150 is refused before any frame, so the upper bound in the same port is never written.
  EXPECT_EQ(dev.SetOptions(*bad).String(), "Bound value should be 0..4000 step 100");
  EXPECT_TRUE(ring.Sent().empty());
}

TEST_F(VelmorKBTest, GetOptionsFailure) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  auto [set, err] = dev.GetOptions();
  EXPECT_TRUE(err);
  // The failure still returns a set, left empty.
  EXPECT_EQ(set->JSONBytes(), "{}");
}

TEST_F(VelmorKBTest, Catalogue) {
  const auto& c = dev.Commands();
  // Ten KB commands plus 23 further entries, the same extra count the Q catalogue has.
  EXPECT_EQ(c.size(), 23u + 10u);
  for (const char* name :
       {"AlarmRelayConfiguration", "BlockNumberRequest", "BoundsValueRequest",
        "ChannelParametersRequest", "RelayInvert", "RelayOn", "RequestInputBoardParameters",
        "SetLowerBound", "SetTypeChannel", "SetUpperBound", "StatusRequest"}) {
    EXPECT_TRUE(c.contains(name)) << name;
  }
  for (const char* name : {"Init", "Type", "Addr", "Commands"}) EXPECT_FALSE(c.contains(name));
  auto kinds = [&](const char* name) {
    std::vector<int> k;
    for (const auto& a : c.at(name).ArgumentsIn) k.push_back(static_cast<int>(a.Kind));
    // -1 divides argument kinds from result kinds.
    k.push_back(-1);
    for (const auto& a : c.at(name).ArgumentsOut) k.push_back(static_cast<int>(a.Kind));
    return k;
  };
  EXPECT_EQ(kinds("RelayOn"), (std::vector<int>{8, 9, 9, -1, 20}));
  EXPECT_EQ(kinds("AlarmRelayConfiguration"), (std::vector<int>{8, 8, 9, 9, -1, 20}));
  EXPECT_EQ(kinds("ChannelParametersRequest"), (std::vector<int>{8, -1, 9, 9, 8, 20}));
  EXPECT_EQ(kinds("RequestInputBoardParameters"), (std::vector<int>{8, -1, 9, 9, 9, 9, 9, 20}));
  EXPECT_EQ(kinds("BlockNumberRequest"), (std::vector<int>{-1, 8, 20}));
  EXPECT_EQ(kinds("SetLowerBound"), (std::vector<int>{8, 9, -1, 20}));
}

}  // namespace
}  // namespace velmor::devices::velmorkb
