/*
 * Drives the VelmorT driver family against the scripted FakeRing, with a VelmorT1 at address 21.
 * The driver keeps a local disabled-flank index, which Init resets to -1 and which changes how
 * status bytes map to ports. Per-channel setters check their ranges before sending. Option writes
 * normalise values first and then run those setters channel by channel, stopping at the first
 * error.
 */
#include "devices/velmort/velmort.h"

#include <gtest/gtest.h>

#include "devices/testing/fake_ring.h"

namespace velmor::devices::velmort {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;
using types::Signal;

constexpr std::uint8_t kAddr = 21;

struct VelmorTTest : ::testing::Test {
  FakeRing ring;
  VelmorT1 dev;
  void SetUp() override {
    ASSERT_TRUE(ring.Connected());
    dev.Init(ring.Circle(), kAddr);
  }
};

// Out-of-range bytes fall back to a fixed code: threshold 0 and 15 become 1, accumulation 20
// becomes 1, front 11 becomes 1, and limit 4 becomes 0. Value() maps a code to its figure, for
// example threshold 14 to 2.0 and limit 3 to 1000, while threshold 15 maps to 0.
TEST(VelmorTCodesTest, NormalisationAndValues) {
  EXPECT_EQ(ThresholdFromByte(0).Byte(), 1);
  EXPECT_EQ(ThresholdFromByte(15).Byte(), 1);
  EXPECT_EQ(ThresholdFromByte(14).Byte(), 14);
  EXPECT_FLOAT_EQ(Threshold(1).Value(), 0.7f);
  EXPECT_FLOAT_EQ(Threshold(4).Value(), 1.0f);
  EXPECT_FLOAT_EQ(Threshold(14).Value(), 2.0f);
  EXPECT_FLOAT_EQ(Threshold(15).Value(), 0.0f);
  EXPECT_EQ(AccumulationFromByte(20).Byte(), 1);
  EXPECT_EQ(Accumulation(19).Value(), 950);
  EXPECT_EQ(Accumulation(0).Value(), 0);
  EXPECT_EQ(FrontFromByte(11).Byte(), 1);
  EXPECT_EQ(Front(10).Value(), 20);
  EXPECT_EQ(LimitFromByte(4).Byte(), 0);
  EXPECT_EQ(Limit(3).Value(), 1000);
  EXPECT_EQ(Limit(0).Value(), 1);
  EXPECT_EQ(ChannelName(2), "HF");
}

// A fresh driver has no disabled flank, which it reports as -1.
TEST(VelmorTModelsTest, TypeCodes) {
  VelmorT bare;
  VelmorT1 t1;
  VelmorT2 t2;
  for (Device* d : std::initializer_list<Device*>{&bare, &t1, &t2}) d->Init(nullptr, 3);
  EXPECT_EQ(bare.Type().Byte(), 76);
  EXPECT_EQ(t1.Type().Byte(), 254);
  EXPECT_EQ(t2.Type().Byte(), 253);
  EXPECT_EQ(t1.GetFlankDisabled(), -1);
}

// Status bytes fill ports 0 and 1 in order, and bytes past the second are ignored. A disabled
// flank reports Signal 8 whatever the reply holds, so with flank 1 disabled a one-byte reply still
// gives both ports. A port with neither a byte nor a disabled flank is left out, and -5 behaves
// like -1.
TEST_F(VelmorTTest, StatusFlanks) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::int64_t disabled;
    StatusTable want;
  } cases[] = {
      {{0x00, 0x08}, -1, {{0, Signal(0)}, {1, Signal(8)}}},
      {{0x00, 0x08}, 0, {{0, Signal(8)}, {1, Signal(8)}}},
      {{0x01}, 1, {{0, Signal(1)}, {1, Signal(8)}}},
      {{0x01, 0x02, 0x03}, -1, {{0, Signal(1)}, {1, Signal(2)}}},
      {{}, -1, {}},
      {{}, 0, {{0, Signal(8)}}},
      {{0x11, 0x00}, -5, {{0, Signal(0x11)}, {1, Signal(0)}}},
  };
  for (const auto& c : cases) {
    ring.SetHandler(Script().On(kAddr, 4, c.data).Handler());
    ASSERT_FALSE(dev.SetFlankDisabled(c.disabled));
    auto s = dev.StatusRequest();
    ASSERT_TRUE(s) << s.error().String();
    EXPECT_EQ(*s, c.want) << "disabled " << c.disabled;
  }
}

// Index 2 fails with an untyped error that carries the device address and keeps the old index.
// Index -5 is accepted. 4294967296 is rejected rather than wrapping to 0. A second Init resets the
// index to -1. None of these calls sends a frame.
TEST_F(VelmorTTest, SetFlankDisabled) {
  ASSERT_FALSE(dev.SetFlankDisabled(1));
  auto err = dev.SetFlankDisabled(2);
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_EQ(err.String(), "incorrect flank index: 2");
  EXPECT_EQ(err.AsVelmorError()->ErrType(), "");
  EXPECT_EQ(err.AsVelmorError()->Fields().at("device_addr"), kAddr);
  EXPECT_EQ(dev.GetFlankDisabled(), 1);
  EXPECT_FALSE(dev.SetFlankDisabled(-5));
  EXPECT_EQ(dev.GetFlankDisabled(), -5);
  EXPECT_EQ(util::Dump(dev.RunCommand("GetFlankDisabled", {}).value()), "-5");
  EXPECT_FALSE(dev.RunCommand("SetFlankDisabled", {4294967296.0}));  // not cut to 32 bits
  EXPECT_TRUE(dev.RunCommand("SetFlankDisabled", {0}));
  EXPECT_EQ(dev.GetFlankDisabled(), 0);
  dev.Init(ring.Circle(), kAddr);
  EXPECT_EQ(dev.GetFlankDisabled(), -1);
  EXPECT_TRUE(ring.Sent().empty());
}

// Range checks run before sending, so a rejected value puts nothing on the ring and returns an
// unexpected-answer error with cmd_id and circle_id. A block number goes out as a zero byte
// followed by the number minus one: 1 sends {0, 0} and 128 sends {0, 0x7F}. Threshold and limit
// codes are sent unchanged, even ones that reads would normalise.
TEST_F(VelmorTTest, Setters) {
  struct Case {
    std::function<verrors::Error()> call;
    std::vector<Frame> sent;
    const char* error;
  } cases[] = {
      {[&] { return dev.SetStrength(2, 0); }, {}, "Strength should be 1..9: 0"},
      {[&] { return dev.SetStrength(2, 10); }, {}, "Strength should be 1..9: 10"},
      {[&] { return dev.SetStrength(2, 9); }, {{kAddr, 45, {2, 9}}}, nullptr},
      {[&] { return dev.SetBlockNumber(1); }, {{kAddr, 46, {0, 0}}}, nullptr},
      {[&] { return dev.SetBlockNumber(128); }, {{kAddr, 46, {0, 0x7F}}}, nullptr},
      {[&] { return dev.SetBlockNumber(129); }, {}, "Block number should be 1..128: 129"},
      {[&] { return dev.SetBlockNumber(0); }, {}, "Block number should be 1..128: 0"},
      {[&] { return dev.SetAlarmTime(1, 11); }, {}, "Alarm time should be 1..10: 11"},
      {[&] { return dev.SetAlarmTime(1, 10); }, {{kAddr, 52, {1, 10}}}, nullptr},
      {[&] { return dev.SetSelfControl(1, 51); }, {}, "Self control should be 1..50: 51"},
      {[&] { return dev.SetSelfControl(1, 0); }, {}, "Self control should be 1..50: 0"},
      {[&] { return dev.SetSelfControl(4, 50); }, {{kAddr, 53, {4, 50}}}, nullptr},
      {[&] { return dev.SetThreshold(3, Threshold(0)); }, {{kAddr, 47, {3, 0}}}, nullptr},
      {[&] { return dev.SetLimit(3, Limit(7)); }, {{kAddr, 51, {3, 7}}}, nullptr},
  };
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  for (const auto& c : cases) {
    ring.ClearSent();
    auto err = c.call();
    EXPECT_EQ(ring.Sent(), c.sent);
    if (c.error) {
      ASSERT_TRUE(err.AsVelmorError()) << c.error;
      EXPECT_EQ(err.String(), c.error);
      EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kUnexpectedAnswer));
      EXPECT_TRUE(err.AsVelmorError()->Fields().contains("cmd_id"));
      EXPECT_TRUE(err.AsVelmorError()->Fields().contains("circle_id"));
    } else {
      EXPECT_FALSE(err) << err.String();
    }
  }
}

// With no reply at all the setter fails, so an acknowledgement is required.
TEST_F(VelmorTTest, SettersNeedACheckedReply) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  EXPECT_TRUE(dev.SetThreshold(1, Threshold(2)));
}

// The amplitude reply holds two little-endian words and then three bytes, and the tuple lists the
// bytes first: 0x2710 is 10000 and 0x1234 is 4660. Threshold 15 reads as 1, limit 4 as 0 and front
// 0 as 1. A six-byte amplitude reply or an empty threshold reply is an error.
TEST_F(VelmorTTest, Reads) {
  ring.SetHandler(Script()
                      .On(kAddr, 11, {0x10, 0x27, 0x34, 0x12, 5, 6, 7})
                      .On(kAddr, 17, {15})
                      .On(kAddr, 21, {4})
                      .On(kAddr, 19, {19})
                      .On(kAddr, 20, {0})
                      .On(kAddr, 32, {77})
                      .Handler());
  EXPECT_EQ(dev.AmplitudeRequest(1).value(), std::tuple(5, 6, 7, 10000, 4660));
  EXPECT_EQ(util::Dump(dev.RunCommand("AmplitudeRequest", {0}).value()), "[5,6,7,10000,4660]");
  EXPECT_EQ(dev.ThresholdRequest(1).value().Byte(), 1);
  EXPECT_EQ(dev.LimitRequest(1).value().Byte(), 0);
  EXPECT_EQ(dev.AccumulationRequest(1).value().Byte(), 19);
  EXPECT_EQ(dev.FrontRequest(1).value().Byte(), 1);
  EXPECT_EQ(dev.BlockNumberRequest().value(), 77);  // any address

  ring.SetHandler(
      Script().On(kAddr, 11, {0x10, 0x27, 0x34, 0x12, 5, 6}).On(kAddr, 17, {}).Handler());
  EXPECT_FALSE(dev.AmplitudeRequest(1));
  EXPECT_FALSE(dev.ThresholdRequest(1));
}

// A device that answers every request of the parameter read.
std::optional<std::string> FullDevice(const Frame& f) {
  // Strength requests answer the channel plus one, so channel 1 gets 2 and channel 2 gets 3. This
  // lets the write-back frames be matched to their channel.
  switch (f.cmd) {
    case 5:
      return testing::Ok(5, {0x24});  // OFF, LF, HF, OFF
    case 15:
      return testing::Ok(15, {static_cast<std::uint8_t>(f.body[0] + 1)});
    case 17:
      return testing::Ok(17, {0});  // normalised to 1
    case 19:
      return testing::Ok(19, {5});
    case 20:
      return testing::Ok(20, {10});
    case 21:
      return testing::Ok(21, {9});  // normalised to 0
    case 22:
      return testing::Ok(22, {3});
    case 23:
      return testing::Ok(23, {40});
    case 32:
      return testing::Ok(32, {6});
    default:
      return testing::Ok(f.cmd);  // setters
  }
}

// The 30 requests match one channel configuration read, one block number read and seven reads for
// each of four channels. The write-back sends seven setters per channel, starting with strength
// and ending with self control. It sends neither the block number nor the channel configuration.
TEST_F(VelmorTTest, OptionsRoundTrip) {
  ring.SetHandler(FullDevice);
  auto [set, err] = dev.GetOptions();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(ring.Sent().size(), 30u);
  const auto ports = set->Ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(util::Dump(ports[1]->Map()),
            R"({"accumulation":5,"alarm_time":3,"channel_configuration":1,"front":10,"limit":0,)"
            R"("self_control_duration":40,"strength":3,"threshold":1})");
  EXPECT_EQ(set->Get("block_number")->Value, 6);
  EXPECT_EQ(set->Get("block_number")->Description, "Номер блока (Адрес СО)");
  EXPECT_EQ(ports[0]->Get("threshold")->SetMethod, "SetThreshold");

  ring.ClearSent();
  EXPECT_FALSE(dev.SetOptions(*options::OptionsFromMap(util::Json::parse(set->JSONBytes()))));
  const auto sent = ring.Sent();
  ASSERT_EQ(sent.size(), 28u);  // seven setters per channel, no block number
  EXPECT_EQ(sent[0], (Frame{kAddr, 45, {1, 2}}));
  EXPECT_EQ(sent[7], (Frame{kAddr, 45, {2, 3}}));
  EXPECT_EQ(sent[27], (Frame{kAddr, 53, {4, 40}}));
}

// Option values are normalised before the setters run: threshold 0 goes out as 1, limit 7 as 0,
// and accumulation 20 and front 0 as 1. A range error stops the write. Strength 10 on the second
// port fails before any frame is sent. On the first port the threshold is sent before alarm time 0
// fails.
TEST_F(VelmorTTest, SetOptionsNormalisesAndStops) {
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  struct Case {
    const char* json;
    std::vector<Frame> sent;
    const char* error;
  } cases[] = {
      {R"({"ports":[{"threshold":0}]})", {{kAddr, 47, {1, 1}}}, nullptr},
      {R"({"ports":[{"limit":7}]})", {{kAddr, 51, {1, 0}}}, nullptr},
      {R"({"ports":[{"accumulation":20,"front":0}]})",
       {{kAddr, 49, {1, 1}}, {kAddr, 50, {1, 1}}},
       nullptr},
      {R"({"block_number":5,"ports":[{},{"strength":10,"threshold":3}]})",
       {},
       "Strength should be 1..9: 10"},
      {R"({"ports":[{"threshold":3,"alarm_time":0}]})",
       {{kAddr, 47, {1, 3}}},
       "Alarm time should be 1..10: 0"},
  };
  for (const auto& c : cases) {
    ring.ClearSent();
    auto err = dev.SetOptions(*options::OptionsFromMap(util::Json::parse(c.json)));
    EXPECT_EQ(ring.Sent(), c.sent) << c.json;
    EXPECT_EQ(err.String(), c.error ? c.error : "") << c.json;
  }
}

// One failed channel read, here front on channel 3, discards the whole set. A failed block number
// read keeps the four ports and leaves only block_number out.
TEST_F(VelmorTTest, GetOptionsFailures) {
  // A channel request fails: nothing is returned.
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    if (f.cmd == 20 && f.body[0] == 3) return std::nullopt;
    return FullDevice(f);
  });
  auto [set, err] = dev.GetOptions();
  EXPECT_TRUE(err);
  EXPECT_EQ(set->JSONBytes(), "{}");

  // The block number fails: the port sets stay.
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    if (f.cmd == 32) return std::nullopt;
    return FullDevice(f);
  });
  auto [partial, err2] = dev.GetOptions();
  EXPECT_TRUE(err2);
  EXPECT_EQ(partial->Ports().size(), 4u);
  EXPECT_FALSE(partial->Get("block_number"));
}

// The catalogue has 43 entries, twenty of them checked by name. The flank pair uses a plain int.
// Per-channel setters take a uint8 channel and a typed or uint8 value and return only an error.
// AmplitudeRequest returns five values and an error.
TEST_F(VelmorTTest, Catalogue) {
  const auto& c = dev.Commands();
  EXPECT_EQ(c.size(), 23u + 20u);
  for (const char* name :
       {"AccumulationRequest", "AlarmTimeRequest", "AmplitudeRequest", "BlockNumberRequest",
        "FrontRequest",        "GetFlankDisabled", "LimitRequest",     "RemoteControl",
        "SelfControlRequest",  "SetAccumulation",  "SetAlarmTime",     "SetBlockNumber",
        "SetFlankDisabled",    "SetFront",         "SetLimit",         "SetSelfControl",
        "SetStrength",         "SetThreshold",     "StrengthRequest",  "ThresholdRequest"}) {
    EXPECT_TRUE(c.contains(name)) << name;
  }
  EXPECT_EQ(c.at("SetFlankDisabled").ArgumentsIn,
            (std::vector<types::ArgumentInfo>{{"int", types::Kind::kInt}}));
  EXPECT_EQ(c.at("GetFlankDisabled").ArgumentsOut,
            (std::vector<types::ArgumentInfo>{{"int", types::Kind::kInt}}));
  EXPECT_EQ(c.at("SetThreshold").ArgumentsIn[1],
            (types::ArgumentInfo{"velmort.Threshold", types::Kind::kUint8}));
  EXPECT_EQ(c.at("AmplitudeRequest").ArgumentsOut.size(), 6u);
  const std::pair<const char*, const char*> typed[] = {
      {"SetThreshold", "velmort.Threshold"},
      {"SetAccumulation", "velmort.Accumulation"},
      {"SetFront", "velmort.Front"},
      {"SetLimit", "velmort.Limit"},
      {"SetStrength", "uint8"},
      {"SetAlarmTime", "uint8"},
      {"SetSelfControl", "uint8"},
  };
  for (const auto& [name, type] : typed) {
    EXPECT_EQ(c.at(name).ArgumentsIn,
              (std::vector<types::ArgumentInfo>{{"uint8", types::Kind::kUint8},
                                                {type, types::Kind::kUint8}}))
        << name;
    EXPECT_EQ(c.at(name).ArgumentsOut,
              (std::vector<types::ArgumentInfo>{{"error", types::Kind::kInterface}}))
        << name;
  }
  EXPECT_EQ(c.at("ThresholdRequest").ArgumentsOut[0],
            (types::ArgumentInfo{"velmort.Threshold", types::Kind::kUint8}));
  EXPECT_EQ(c.at("SetBlockNumber").ArgumentsIn,
            (std::vector<types::ArgumentInfo>{{"uint8", types::Kind::kUint8}}));
  EXPECT_TRUE(c.at("RemoteControl").ArgumentsIn.empty());
}

}  // namespace
}  // namespace velmor::devices::velmort
