// Discovery and parameter round trips against the velmorsim program: an
// independent model of every device family behind a real session.
#include <gtest/gtest.h>

#include "converter/transports.h"
#include "devices/find.h"
#include "velmorsim/sim_process.h"

namespace velmor::devices {
namespace {

using namespace std::chrono_literals;

// Starts the sim with the given devices and connects a tcp-server session to its first port;
// circle stays null if the sim is not ready or Connect fails, which tests report with the sim's
// ready line.
struct SimRing {
  sim::testing::SimProcess sim;
  std::shared_ptr<converter::Circle> circle;

  explicit SimRing(std::vector<std::string> devices) : sim(Args(std::move(devices))) {
    if (!sim.ready()) return;
    // One second per answer, and one write per command via the retry count below, so silent
    // addresses cost one time-out each.
    converter::CirclePort port0{sim.PortAddr(0), 1000ms, converter::PortType::kTRX, std::nullopt};
    circle = converter::NewTCPServerCircle(port0, converter::CirclePort{});
    circle->SetID("sim");
    circle->SetMaxRetryCount(1);
    // Connect returns an error value; a non-empty one drops the session so tests see a null
    // circle.
    if (circle->Connect()) circle.reset();
  }
  // Only a session that connected is closed.
  ~SimRing() {
    if (circle) circle->Close();
  }
  static std::vector<std::string> Args(std::vector<std::string> devices) {
    std::vector<std::string> args{"--tcp-server", "127.0.0.1:0"};
    for (auto& d : devices) {
      args.push_back("--device");
      args.push_back(std::move(d));
    }
    return args;
  }
};

// Entries are address:model, with an optional setting after the model; S3 is expected to identify
// as 22 like S2, and T1 and T2 end up as 254 and 253.
const std::vector<std::string> kEveryModel = {"1:KB", "2:S1", "3:S2", "4:S3",
                                              "5:S4", "6:T1", "7:T2", "8:Q:fw=5.5"};

// Scanning 1 to 10 gives one progress line per address, so 10 lines, with the two empty addresses
// last.
TEST(SimTest, FindsEveryModel) {
  SimRing ring(kEveryModel);
  ASSERT_TRUE(ring.circle) << ring.sim.ready_line();
  auto progress = std::make_shared<util::Channel<std::string>>(0);
  std::vector<std::string> lines;
  std::thread reader([&] {
    while (auto line = progress->Receive()) lines.push_back(*line);
  });
  auto [found, err] = Find(ring.circle, 1, 10, progress);
  reader.join();
  EXPECT_FALSE(err) << err.String();
  ASSERT_TRUE(found);
  const std::map<int, int> want = {{1, 1},  {2, 21},  {3, 22},  {4, 22},
                                   {5, 31}, {6, 254}, {7, 253}, {8, 43}};
  EXPECT_EQ(found->Len(), want.size());
  for (const auto& [addr, type] : want) {
    auto d = found->Get(static_cast<std::uint8_t>(addr));
    ASSERT_NE(d, nullptr) << addr;
    EXPECT_EQ(d->Type().Byte(), type) << addr;
  }
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[5], "device (Velmor-T1) found on addr 6");
  EXPECT_EQ(lines[9], "device on addr 10 not found");
}

// Reads a device's set, writes it back unchanged, changes one value, and
// reads again: what was written is what the device now reports.
TEST(SimTest, OptionsRoundTripPerModel) {
  // The first loop writes each set back unchanged and expects an identical read; the second
  // applies single changes in order, so the second write at 8 overrides the first.
  SimRing ring(kEveryModel);
  ASSERT_TRUE(ring.circle) << ring.sim.ready_line();
  auto [found, err] = Find(ring.circle, 1, 8, nullptr);
  ASSERT_TRUE(found) << err.String();
  ASSERT_EQ(found->Len(), 8u);

  struct Change {
    int addr;
    const char* json;     // written
    const char* pointer;  // JSON pointer into the read set
    int want;
  } changes[] = {
      {2, R"({"letter": 5})", "/letter", 5},
      {4, R"({"speed": 9})", "/speed", 2},
      {6, R"({"ports": [{"strength": 7}, {"threshold": 0}]})", "/ports/0/strength", 7},
      {7, R"({"ports": [{}, {"limit": 3}]})", "/ports/1/limit", 3},
      {8, R"({"cross": 33})", "/cross", 33},
      {8, R"({"cross": 6})", "/cross", 6},
  };
  for (const auto& d : found->List()) {
    SCOPED_TRACE(d->Type().String());
    auto [before, read_err] = d->GetOptions();
    ASSERT_FALSE(read_err) << read_err.String();
    const auto json = before->Map();
    // Only type 1 may report an empty option set.
    EXPECT_FALSE(json.empty() && d->Type().Byte() != 1);
    auto write_err = d->SetOptions(*options::OptionsFromMap(json));
    ASSERT_FALSE(write_err) << write_err.String() << " writing " << util::Dump(json);
    auto [after, again_err] = d->GetOptions();
    ASSERT_FALSE(again_err) << again_err.String();
    EXPECT_EQ(util::Dump(after->Map()), util::Dump(json));
  }
  for (const auto& c : changes) {
    auto d = found->Get(static_cast<std::uint8_t>(c.addr));
    ASSERT_NE(d, nullptr);
    ASSERT_FALSE(d->SetOptions(*options::OptionsFromMap(util::Json::parse(c.json)))) << c.json;
    auto [after, read_err] = d->GetOptions();
    ASSERT_FALSE(read_err) << read_err.String();
    // The expectation is what the device reports, not what was written: speed 9 at address 4 reads
    // back as 2.
    EXPECT_EQ(after->Map().at(util::Json::json_pointer(c.pointer)), c.want) << c.json;
  }
  // The T threshold 0 was normalised to 1 before it was sent.
  auto [t, t_err] = found->Get(6)->GetOptions();
  // The second port's threshold was written as 0 at address 6 and reads as 1.
  ASSERT_FALSE(t_err);
  EXPECT_EQ(t->Map().at(util::Json::json_pointer("/ports/1/threshold")), 1);
}

// Runs model-specific commands by name through the same dispatch; address 0 is a valid scan
// target.
TEST(SimTest, CommandsByName) {
  SimRing ring({"3:T2", "12:S1", "0:Q"});
  ASSERT_TRUE(ring.circle) << ring.sim.ready_line();
  auto [found, err] = Find(ring.circle, 0, 12, nullptr);
  ASSERT_TRUE(found) << err.String();
  ASSERT_EQ(found->Len(), 3u);
  auto t = found->Get(3);
  auto amplitude = t->RunCommand("AmplitudeRequest", {1});
  ASSERT_TRUE(amplitude) << amplitude.error().String();
  EXPECT_TRUE(amplitude->is_array());
  EXPECT_EQ(amplitude->size(), 5u);
  // Disabling flank 1 shows as byte 8 in that flank's status entry, the off bit that Find's T
  // probe also reads.
  EXPECT_TRUE(t->RunCommand("SetFlankDisabled", {1}));
  auto status = t->StatusRequest();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at(1).Byte(), 8);
  auto s = found->Get(12);
  EXPECT_TRUE(s->RunCommand("SignalStrengthRequest", {})->is_number());
  auto fw = found->Get(0)->RunCommand("FirmwareVersionRequest", {});
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->size(), 2u);
  EXPECT_TRUE(found->Get(0)->RunCommand("BlockNumberRequest", {}));
  // A value the device refuses with "?": the link layer's error, never a crash.
  auto refused = s->RunCommand("SetSensitivityThreshold", {40});
  // The device answers "?" to this value, so the call fails with an error rather than throwing.
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace velmor::devices
