/*
 * Checks how a ring configuration is built from command-line flags, a JSON or TOML ring file, or
 * both, with BuildDevice turning each device description into a device. Command-line values
 * override or extend those from the file. Each bad input shown must yield an error instead of a
 * config.
 */
#include "velmorsim/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace velmor::sim {
namespace {

TEST(Config, CommandLine) {
  // A port flag takes its value as the next word or after '=', and the UDP value carries its peer
  // after a comma; a device is address, model and colon-separated settings.
  auto cfg =
      ParseCommandLine({"--tcp-server", "127.0.0.1:4001", "--udp=127.0.0.2:4002,peer=127.0.0.3",
                        "--device", "5:generic", "--device", "12:Q:fw=5.5", "--latency", "20ms",
                        "--baud", "19200", "--cut", "1", "--control", "127.0.0.1:0"});
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  ASSERT_EQ(cfg->rings.size(), 1u);
  const RingConfig& ring = cfg->rings[0];
  ASSERT_EQ(ring.ports.size(), 2u);
  EXPECT_EQ(ring.ports[1].kind, PortKind::kUdp);
  EXPECT_EQ(ring.ports[1].addr, "127.0.0.2:4002");
  EXPECT_EQ(ring.ports[1].peer, "127.0.0.3");
  ASSERT_EQ(ring.devices.size(), 2u);
  EXPECT_EQ(ring.devices[1].settings["fw"], "5.5");
  EXPECT_EQ(ring.latency, std::chrono::milliseconds(20));
  EXPECT_EQ(ring.baud, 19200);
  EXPECT_EQ(ring.cut, 1u);

  // Each entry is a whole argument list that must be refused; the third shows that a ring takes at
  // most two ports.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},                                                                    // no port
           {"--tcp-server"},                                                      // no value
           {"--tcp-server", "a:1", "--tcp-server", "b:2", "--serial", "/tmp/x"},  // three ports
           {"--tcp-server", "127.0.0.1:1", "--bogus", "1"},
           {"--tcp-server", "127.0.0.1:1", "--latency", "soon"},
           {"--tcp-server", "127.0.0.1:1", "--device", "5:nosuch:x"},
       }) {
    EXPECT_FALSE(ParseCommandLine(bad).has_value());
  }
}

TEST(Config, DemoRingHasEveryFamily) {
  Config cfg;
  ASSERT_TRUE(LoadRingFile(VELMORSIM_DEMO_RING, cfg).has_value());
  ASSERT_EQ(cfg.rings.size(), 1u);
  EXPECT_EQ(cfg.rings[0].ports.size(), 2u);
  std::set<std::uint8_t> types;
  for (const auto& desc : cfg.rings[0].devices) {
    auto d = BuildDevice(desc);
    ASSERT_TRUE(d.has_value()) << d.error();
    types.insert((*d)->type_code);
  }
  // These are the type codes that the device tests see in identification replies: 1 for KB, 21 for
  // generic and S1, 31 for S4, 43 for Q, and 76 for T1 and T2.
  for (std::uint8_t t : {1, 21, 31, 43, 76}) EXPECT_TRUE(types.count(t)) << int(t);
}

TEST(Config, TomlRingAndCommandLineOverrides) {
  // The process id keeps the file name apart from test runs going on at the same time.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmorsim-ring-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream out(path);
    out << "latency = \"5ms\"\ncut = 2\n"
           "[[ports]]\nkind = \"tcp-server\"\naddr = \"127.0.0.1:4001\"\n"
           "[[devices]]\naddr = 5\nmodel = \"T1\"\n[devices.params]\nstrength = [1, 2, 3, 4]\n";
  }
  auto cfg = ParseCommandLine(
      {"--ring", path.string(), "--serial", "/tmp/link", "--device", "6:S2", "--latency", "1ms"});
  // The file is removed before any assertion can return early, so a failure leaves nothing behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  ASSERT_EQ(cfg->rings.size(), 1u);
  const RingConfig& ring = cfg->rings[0];
  ASSERT_EQ(ring.ports.size(), 1u);
  EXPECT_EQ(ring.ports[0].kind, PortKind::kSerial);  // command-line ports replace the file's
  ASSERT_EQ(ring.devices.size(), 2u);                // devices are appended
  EXPECT_EQ(ring.latency, std::chrono::milliseconds(1));
  // cut is set only in the file, so its value survives, while latency from the command line wins.
  EXPECT_EQ(ring.cut, 2u);
  auto d = BuildDevice(ring.devices[0]);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ((*d)->channels.at("strength")[3], 4);
}

TEST(Config, RingFileErrorsNameTheProblem) {
  Config cfg;
  // A device without a model is refused with an error naming the missing key; an unknown top-level
  // key is refused too.
  auto r = ApplyRingJson(util::Json::parse(R"({"devices": [{"addr": 5}]})"), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("model"), std::string::npos);
  EXPECT_FALSE(ApplyRingJson(util::Json::parse(R"({"speed": 1})"), cfg).has_value());
  EXPECT_FALSE(LoadRingFile("/nonexistent/ring.json", cfg).has_value());
}

}  // namespace
}  // namespace velmor::sim
