/*
 * Drives the VelmorS driver family against a FakeRing, which answers each frame from a script
 * keyed by device address and command code and records every frame sent. The fixture binds a
 * VelmorS1 at address 12 to the ring's circle. Each test can then compare the recorded frames with
 * the ones the driver should have sent. The cases cover type codes, byte normalisation, reads,
 * address changes, option round trips, raw command dispatch and the command catalogue.
 */
#include "devices/velmors/velmors.h"

#include <gtest/gtest.h>

#include "devices/testing/fake_ring.h"

namespace velmor::devices::velmors {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;

constexpr std::uint8_t kAddr = 12;

struct VelmorSTest : ::testing::Test {
  FakeRing ring;
  VelmorS1 dev;
  // The driver takes its circle from the ring, so the ring must be connected before Init.
  void SetUp() override {
    ASSERT_TRUE(ring.Connected());
    dev.Init(ring.Circle(), kAddr);
  }
};

// Each model fixes its type code at Init. A bare VelmorS built with type 0 instead takes the type
// passed as Init's third argument, here 23.
TEST(VelmorSModelsTest, TypeCodes) {
  VelmorS1 s1;
  VelmorS2 s2;
  VelmorS4 s4;
  s1.Init(nullptr, 1);
  s2.Init(nullptr, 1);
  s4.Init(nullptr, 1);
  EXPECT_EQ(s1.Type().Byte(), 21);
  EXPECT_EQ(s2.Type().Byte(), 22);
  EXPECT_EQ(s4.Type().Byte(), 31);
  VelmorS bare(types::Type(0));
  bare.Init(nullptr, 1, types::Type(23));
  EXPECT_EQ(bare.Type().Byte(), 23);
}

TEST(VelmorSCodesTest, Normalisation) {
  struct Case {
    int in, sensitivity, mode, letter, speed;
  } cases[] = {
      {0, 0, 0, 0, 0},   {2, 2, 2, 2, 2},  {3, 3, 0, 3, 2},  {7, 7, 0, 7, 2},   {8, 8, 0, 0, 2},
      {15, 15, 0, 0, 2}, {16, 0, 0, 0, 2}, {20, 0, 0, 0, 2}, {255, 0, 0, 0, 2},
  };
  for (const auto& c : cases) {
    const auto b = static_cast<std::uint8_t>(c.in);
    EXPECT_EQ(SensitivityFromByte(b).Byte(), c.sensitivity) << c.in;
    EXPECT_EQ(ModeFromByte(b).Byte(), c.mode) << c.in;
    EXPECT_EQ(LetterFromByte(b).Byte(), c.letter) << c.in;
    EXPECT_EQ(SpeedFromByte(b).Byte(), c.speed) << c.in;
  }
}

// Only the first status byte, 0x19, is used. Reads pass through the same normalisation: 102
// answers 20 and yields sensitivity 0, 104 answers 9 and yields letter 0, and 105 answers 7 and
// yields speed 2. Signal strength and signal-to-threshold come back raw.
TEST_F(VelmorSTest, Reads) {
  ring.SetHandler(Script()
                      .On(kAddr, 4, {0x19, 0x08})
                      .On(kAddr, 101, {200})
                      .On(kAddr, 102, {20})
                      .On(kAddr, 103, {2})
                      .On(kAddr, 104, {9})
                      .On(kAddr, 105, {7})
                      .On(kAddr, 106, {33})
                      .Handler());
  // The status table always has the single port 0.
  EXPECT_EQ(dev.StatusRequest().value(), (StatusTable{{0, types::Signal(0x19)}}));
  EXPECT_EQ(dev.SignalStrengthRequest().value(), 200);
  EXPECT_EQ(dev.SensitivityThresholdRequest().value().Byte(), 0);
  EXPECT_EQ(dev.CurrentModeRequest().value().Byte(), 2);
  EXPECT_EQ(dev.LetterRequest().value().Byte(), 0);
  EXPECT_EQ(dev.SpeedOvercomingRequest().value().Byte(), 2);
  EXPECT_EQ(dev.SignalToThresholdRequest().value(), 33);
  // Clearing the log isolates the next call. The channel configuration is answered inside the
  // driver with four zeros and puts no frame on the ring.
  ring.ClearSent();
  EXPECT_EQ(dev.ChannelConfigurationRequest().value(), (base::ChannelConfiguration{0, 0, 0, 0}));
  EXPECT_TRUE(ring.Sent().empty());
}

// Each command gets an acknowledgement with no data. Reads that need a byte therefore fail, and a
// failed SetAddress keeps the old address.
TEST_F(VelmorSTest, ShortRepliesAreErrors) {
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  EXPECT_FALSE(dev.StatusRequest());
  EXPECT_FALSE(dev.SignalStrengthRequest());
  EXPECT_FALSE(dev.SetAddress(30));
  EXPECT_EQ(dev.Addr(), kAddr);
  // Setters read no data: an empty answer is enough.
  EXPECT_FALSE(dev.SetLetter(Letter(3)));
}

// Command 6 goes to the old address and carries the new one. Once the reply echoes 30, later
// frames go to address 30.
TEST_F(VelmorSTest, SetAddressMovesTheDriver) {
  ring.SetHandler(Script().On(kAddr, 6, {30}).On(30, 4, {0}).Handler());
  EXPECT_EQ(dev.SetAddress(30).value(), 30);
  EXPECT_EQ(dev.Addr(), 30);
  EXPECT_TRUE(dev.StatusRequest());
  EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 6, {30}}, {30, 4, {}}}));
}

TEST_F(VelmorSTest, SetOptionsNormalises) {
  struct Case {
    const char* json;
    std::vector<Frame> sent;
  } cases[] = {
      {R"({"speed": 9})", {{kAddr, 115, {2}}}},
      {R"({"letter": 8})", {{kAddr, 114, {0}}}},
      {R"({"sensitivity_threshold": 3.7})", {{kAddr, 112, {3}}}},
      {R"({"letter": 3})", {{kAddr, 114, {3}}}},
      {R"({})", {}},
      {R"({"current_mode": "1", "ports": [{"x": 1}], "api_version": "1.2"})", {{kAddr, 113, {0}}}},
      {R"({"speed": 1, "letter": 2, "current_mode": 1, "sensitivity_threshold": 15})",
       {{kAddr, 112, {15}}, {kAddr, 113, {1}}, {kAddr, 114, {2}}, {kAddr, 115, {1}}}},
  };
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  for (const auto& c : cases) {
    ring.ClearSent();
    EXPECT_FALSE(dev.SetOptions(*options::OptionsFromMap(util::Json::parse(c.json)))) << c.json;
    EXPECT_EQ(ring.Sent(), c.sent) << c.json;
  }
}

// Command 113 gets no reply, so SetOptions returns a no-reply error after 112 and 113 and never
// sends 115.
TEST_F(VelmorSTest, SetOptionsStopsAtTheFirstFailure) {
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    if (f.cmd == 113) return std::nullopt;
    return testing::Ok(f.cmd);
  });
  auto err = dev.SetOptions(*options::OptionsFromMap(
      util::Json::parse(R"({"speed": 1, "current_mode": 1, "sensitivity_threshold": 5})")));
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kNoReply));
  EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 112, {5}}, {kAddr, 113, {1}}}));
}

// GetOptions reads the four settings with 102..105 and adds four ports with channel configuration
// 0; the JSON keys come out sorted. Feeding that JSON back writes the same values with 112..115.
TEST_F(VelmorSTest, OptionsRoundTrip) {
  ring.SetHandler(Script()
                      .On(kAddr, 102, {5})
                      .On(kAddr, 103, {1})
                      .On(kAddr, 104, {7})
                      .On(kAddr, 105, {0})
                      .On(kAddr, 112, {})
                      .On(kAddr, 113, {})
                      .On(kAddr, 114, {})
                      .On(kAddr, 115, {})
                      .Handler());
  auto [set, err] = dev.GetOptions();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(
      set->JSONBytes(),
      R"({"current_mode":1,"letter":7,"ports":[{"channel_configuration":0},)"
      R"({"channel_configuration":0},{"channel_configuration":0},{"channel_configuration":0}],)"
      R"("sensitivity_threshold":5,"speed":0})");
  auto o = set->Get("speed");
  EXPECT_EQ(o->Description, "Скорость преодоления");
  EXPECT_EQ(o->SetMethod, "SetSpeedOvercoming");
  EXPECT_EQ(o->GetMethod, "SpeedOvercomingRequest");
  EXPECT_EQ(ring.Sent().size(), 4u);

  ring.ClearSent();
  EXPECT_FALSE(dev.SetOptions(*options::OptionsFromMap(util::Json::parse(set->JSONBytes()))));
  EXPECT_EQ(ring.Sent(),
            (std::vector<Frame>{
                {kAddr, 112, {5}}, {kAddr, 113, {1}}, {kAddr, 114, {7}}, {kAddr, 115, {0}}}));
}

// Reading stops at the first silent command, whose code goes into the error's cmd_id field. The
// set keeps its four ports but holds no value, not even the threshold that 102 answered, so its
// map has one entry.
TEST_F(VelmorSTest, GetOptionsPartialResult) {
  ring.SetHandler(Script().On(kAddr, 102, {5}).Handler());  // 103 never answers
  auto [set, err] = dev.GetOptions();
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_EQ(err.AsVelmorError()->Fields().at("cmd_id"), 103);
  EXPECT_EQ(set->Ports().size(), 4u);
  EXPECT_FALSE(set->Get("sensitivity_threshold"));
  EXPECT_EQ(set->Map().size(), 1u);
}

// RunCommand skips normalisation: 40 goes out although sensitivity stops at 15, 3.9 is cut to 3,
// and a missing argument sends 0. Lookup is by exact name, so a lower-case name fails.
TEST_F(VelmorSTest, RunCommandSendsTheValueUnchanged) {
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  EXPECT_TRUE(dev.RunCommand("SetSensitivityThreshold", {40}));
  EXPECT_TRUE(dev.RunCommand("SetSensitivityThreshold", {3.9}));
  EXPECT_TRUE(dev.RunCommand("SetSensitivityThreshold", {}));
  EXPECT_EQ(ring.Sent(),
            (std::vector<Frame>{{kAddr, 112, {40}}, {kAddr, 112, {3}}, {kAddr, 112, {0}}}));
  EXPECT_EQ(dev.RunCommand("setsensitivitythreshold", {1}).error().String(),
            "command 'setsensitivitythreshold' not found for device");
}

// The catalogue has 34 entries, of which eleven are checked by name. A request lists its value
// type and then an error. A VelmorS4 returns the same catalogue object as the S1.
TEST_F(VelmorSTest, Catalogue) {
  const auto& c = dev.Commands();
  EXPECT_EQ(c.size(), 23u + 11u);
  for (const char* name :
       {"CurrentModeRequest", "LetterRequest", "SensitivityThresholdRequest", "SetAddress",
        "SetCurrentMode", "SetLetter", "SetSensitivityThreshold", "SetSpeedOvercoming",
        "SignalStrengthRequest", "SignalToThresholdRequest", "SpeedOvercomingRequest"}) {
    EXPECT_TRUE(c.contains(name)) << name;
  }
  EXPECT_EQ(c.at("SetCurrentMode").ArgumentsIn,
            (std::vector<types::ArgumentInfo>{{"velmors.Mode", types::Kind::kUint8}}));
  EXPECT_EQ(c.at("SpeedOvercomingRequest").ArgumentsOut,
            (std::vector<types::ArgumentInfo>{{"velmors.Speed", types::Kind::kUint8},
                                              {"error", types::Kind::kInterface}}));
  EXPECT_EQ(c.at("SetAddress").ArgumentsOut.size(), 2u);
  // S2 and S4 share the one catalogue.
  VelmorS4 s4;
  EXPECT_EQ(&s4.Commands(), &c);
}

}  // namespace
}  // namespace velmor::devices::velmors
