/*
 * Tests the shared device base through Plain, a model whose catalogue holds only the base
 * commands. The fixture starts a FakeRing, binds Plain to its session at address 9, and each test
 * installs a Script that answers by (address, command) pair. Tests then check decoded results, the
 * frames the driver sent, and the errors for short, failed, garbled or missing replies. The last
 * tests check the listed command signatures and dispatch by name through RunCommand.
 */
#include "devices/base/base_device.h"

#include <gtest/gtest.h>

#include "devices/base/base_commands.h"
#include "devices/testing/fake_ring.h"

namespace velmor::devices::base {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;

// The base as a model that adds nothing.
class Plain : public BaseDevice {
 public:
  // The kKB type is what later shows up as device_type "Velmor-KB" in Fields and as 1 from the
  // "Type" command.
  Plain() : BaseDevice(types::Type(types::Type::kKB)) {}
  const types::CommandTable& Commands() const override { return Catalogue().Infos(); }
  verrors::Result<util::Json> RunCommand(std::string_view name,
                                         const std::vector<util::Json>& args) override {
    return Catalogue().Run(*this, name, args);
  }
  static const types::Catalogue<Plain>& Catalogue() {
    // Built once, on first use, in a function-local static; Commands and RunCommand both read this
    // one instance, so listing and dispatch cannot disagree.
    static const types::Catalogue<Plain> c = [] {
      types::Catalogue<Plain> c;
      AddBaseCommands(c);
      return c;
    }();
    return c;
  }
};

// Every scripted reply is keyed to this address; a request to any other address finds no entry and
// gets silence.
constexpr std::uint8_t kAddr = 9;

struct BaseDeviceTest : ::testing::Test {
  FakeRing ring;
  Plain dev;
  void SetUp() override {
    // Stops the test in SetUp if the loopback session did not connect, so no test runs against a
    // dead ring.
    ASSERT_TRUE(ring.Connected());
    dev.Init(ring.Circle(), kAddr);
  }
  // Replaces the ring's handler; Handler copies the script's table, so later edits to the Script
  // do not affect answers.
  void Answer(Script s) { ring.SetHandler(s.Handler()); }
};

// Returns the error's VelmorError, or a default one when the error is not of that kind, so IsType
// and Fields checks fail as assertions instead of dereferencing null.
const verrors::VelmorError& AsVelmor(const verrors::Error& e) {
  static const verrors::VelmorError none;
  return e.AsVelmorError() ? *e.AsVelmorError() : none;
}

TEST_F(BaseDeviceTest, StatusTable) {
  // Each reply byte becomes one signal keyed by its position: {0x00, 0x19} gives {0: Signal(0), 1:
  // Signal(0x19)}; the request itself carries no body.
  Answer(Script().On(kAddr, kStatus, {0x00, 0x19}));
  auto s = dev.StatusRequest();
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(*s, (StatusTable{{0, types::Signal(0)}, {1, types::Signal(0x19)}}));
  EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, kStatus, {}}}));

  // An empty status reply is an empty table, not an error, unlike the short replies in
  // ShortRepliesAreErrors.
  Answer(Script().On(kAddr, kStatus, {}));
  s = dev.StatusRequest();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
}

TEST_F(BaseDeviceTest, ChannelConfigurationBitRateAndFirmware) {
  Answer(Script()
             .On(kAddr, kChannelConfiguration, {0x1B})
             .On(kAddr, kFirmwareVersion, {4, 12})
             .On(kAddr, kSetBitRate, {9}));
  // The expected {3, 2, 1, 0} matches 0x1B = 00 01 10 11 read two bits at a time starting from the
  // low end.
  EXPECT_EQ(dev.ChannelConfigurationRequest().value(), (ChannelConfiguration{3, 2, 1, 0}));
  EXPECT_EQ(dev.FirmwareVersionRequest().value(), (FirmwareVersion{4, 12}));
  // The result comes from the reply, not the request: asking for 3 with reply {9} yields
  // BitRate(1), while the body sent still carries the requested 3.
  EXPECT_EQ(dev.SetBitRate(types::BitRate(3)).value(), types::BitRate(1));
  EXPECT_EQ(ring.Sent().back(), (Frame{kAddr, kSetBitRate, {3}}));
  Answer(Script().On(kAddr, kSetBitRate, {5}));
  EXPECT_EQ(dev.SetBitRate(types::BitRate(5)).value(), types::BitRate(5));
}

// Each reply is one byte shorter than needed: firmware wants two data bytes, bit rate and channel
// configuration one each.
TEST_F(BaseDeviceTest, ShortRepliesAreErrors) {
  Answer(Script()
             .On(kAddr, kFirmwareVersion, {4})
             .On(kAddr, kSetBitRate, {})
             .On(kAddr, kChannelConfiguration, {}));
  auto fw = dev.FirmwareVersionRequest();
  ASSERT_FALSE(fw);
  EXPECT_TRUE(AsVelmor(fw.error()).IsType(verrors::kUnexpectedAnswer)) << fw.error().String();
  // The error names the device through its device_addr field, so callers can tell which address
  // failed.
  EXPECT_EQ(AsVelmor(fw.error()).Fields().at("device_addr"), kAddr);
  EXPECT_FALSE(dev.SetBitRate(types::BitRate(1)));
  EXPECT_FALSE(dev.ChannelConfigurationRequest());
}

// Every link-level fault must surface from StatusRequest as an error with a non-empty message:
// silence, a "?" reply, non-hex text, a bad check byte, or a valid reply to a different command.
TEST_F(BaseDeviceTest, LinkFaultsReachTheCaller) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
  } cases[] = {
      {"silence", std::nullopt},
      {"failed reply", testing::Failed(kStatus, {0})},
      {"garbage", std::string("!04zz\r")},
      {"bad check byte", std::string("!040106\r")},
      {"reply to another command", testing::Ok(kFirmwareVersion, {1, 2})},
  };
  for (const auto& c : cases) {
    ring.SetHandler([&](const Frame&) { return c.reply; });
    auto s = dev.StatusRequest();
    ASSERT_FALSE(s) << c.name;
    EXPECT_FALSE(s.error().String().empty()) << c.name;
  }
}

// SoftwareRestart returns a bare Error: silence gives kNoReply, and an empty successful reply is
// success with no data to check.
TEST_F(BaseDeviceTest, SoftwareRestartReportsOnlyTheLinkError) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  auto err = dev.SoftwareRestart();
  EXPECT_TRUE(AsVelmor(err).IsType(verrors::kNoReply)) << err.String();
  Answer(Script().On(kAddr, kSoftwareRestart, {}));
  EXPECT_FALSE(dev.SoftwareRestart());
}

// Init stored the address and session; the base model's option set is empty and reading it raises
// no error.
TEST_F(BaseDeviceTest, FieldsAndInit) {
  EXPECT_EQ(dev.Addr(), kAddr);
  EXPECT_EQ(dev.Type(), types::Type(types::Type::kKB));
  EXPECT_EQ(dev.Circle(), ring.Circle());
  auto f = dev.Fields();
  EXPECT_EQ(f.at("device_addr"), kAddr);
  EXPECT_EQ(f.at("device_type"), "Velmor-KB");
  auto [set, err] = dev.GetOptions();
  EXPECT_FALSE(err);
  EXPECT_EQ(util::Dump(set->Map()), "{}");
}

// Each entry lists the numeric Kind of every input and output argument; 20 is the kind that error
// and interface results get, as the catalogue test's JSON shows.
TEST_F(BaseDeviceTest, CommonCatalogue) {
  const std::map<std::string, std::pair<std::vector<int>, std::vector<int>>> want = {
      {"ChannelConfigurationRequest", {{}, {17, 20}}},
      {"Circle", {{}, {20}}},
      {"Fields", {{}, {21}}},
      {"FirmwareVersionRequest", {{}, {8, 8, 20}}},
      {"GetOptions", {{}, {22, 20}}},
      {"RunCommand", {{24, 23}, {20, 20}}},
      {"SetAddr", {{8}, {}}},
      {"SetBitRate", {{8}, {8, 20}}},
      {"SetCircle", {{20}, {}}},
      {"SetOptions", {{22}, {20}}},
      {"SetType", {{8}, {}}},
      {"SignalIsAlarm", {{8}, {1}}},
      {"SignalIsBlockOpening", {{8}, {1}}},
      {"SignalIsCableBreak", {{8}, {1}}},
      {"SignalIsCableShortCircuit", {{8}, {1}}},
      {"SignalIsFault", {{8}, {1}}},
      {"SignalIsNormal", {{8}, {1}}},
      {"SignalIsOff", {{8}, {1}}},
      {"SignalIsRC", {{8}, {1}}},
      {"SignalIsRelayOn", {{8}, {1}}},
      {"Signals", {{}, {21}}},
      {"SoftwareRestart", {{}, {20}}},
      {"StatusRequest", {{}, {21, 20}}},
  };
  const auto& got = dev.Commands();
  // Checking the size first makes an extra or missing command fail before the per-name loop, which
  // only looks up expected names.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, kinds] : want) {
    ASSERT_TRUE(got.contains(name)) << name;
    std::vector<int> in, out;
    for (const auto& a : got.at(name).ArgumentsIn) in.push_back(static_cast<int>(a.Kind));
    for (const auto& a : got.at(name).ArgumentsOut) out.push_back(static_cast<int>(a.Kind));
    EXPECT_EQ(in, kinds.first) << name;
    EXPECT_EQ(out, kinds.second) << name;
  }
  // Argument type names come from each type's catalogue name rather than the C++ type, like
  // Level's kCatalogueName in the catalogue test.
  EXPECT_EQ(got.at("SetBitRate").ArgumentsIn[0].Type, "bitrates.BitRate");
  EXPECT_EQ(got.at("SetType").ArgumentsIn[0].Type, "devicetype.Type");
  EXPECT_EQ(got.at("SignalIsOff").ArgumentsIn[0].Type, "signals.Signal");
}

// Dispatch by name: results are turned to JSON, and commands whose argument kinds cannot come from
// JSON are refused before anything is sent.
TEST_F(BaseDeviceTest, RunCommand) {
  Answer(Script()
             .On(kAddr, kFirmwareVersion, {4, 12})
             .On(kAddr, kSoftwareRestart, {})
             .On(kAddr, kStatus, {0, 0x19}));
  EXPECT_EQ(util::Dump(dev.RunCommand("FirmwareVersionRequest", {}).value()), "[4,12]");
  EXPECT_EQ(util::Dump(dev.RunCommand("SoftwareRestart", {}).value()), "null");
  EXPECT_EQ(util::Dump(dev.RunCommand("StatusRequest", {}).value()), R"({"0":0,"1":25})");
  EXPECT_EQ(util::Dump(dev.RunCommand("SignalIsOff", {8}).value()), "true");
  // "Type" is not in the listing but still runs; "Circle" gives null because interface-kind
  // results are dropped, even though a session is set.
  EXPECT_EQ(util::Dump(dev.RunCommand("Type", {}).value()), "1");
  EXPECT_EQ(util::Dump(dev.RunCommand("Circle", {}).value()), "null");
  // Cleared so the empty check below proves the refused calls sent no frames.
  ring.ClearSent();
  for (const char* name : {"SetOptions", "SetCircle", "RunCommand", "Init"}) {
    auto r = dev.RunCommand(name, {1});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().String(), util::Sprintf("command '%s'. Argument type not supported", name));
  }
  EXPECT_TRUE(ring.Sent().empty());
  // Lookup is case-sensitive, so a lower-case name is not found.
  EXPECT_EQ(dev.RunCommand("statusrequest", {}).error().String(),
            "command 'statusrequest' not found for device");
}

}  // namespace
}  // namespace velmor::devices::base
