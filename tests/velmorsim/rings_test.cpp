// Many rings in one velmorsim process: each answers on its own ports, the
// one control socket reaches the ring a request names, and a bad rings file
// is refused before anything starts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "frames_fixture.h"
#include "sim_process.h"
#include "velmorsim/config.h"
#include "velmorsim/frame.h"

namespace velmor::sim {
namespace {

using std::chrono::milliseconds;
using testing::ReadFrames;
using testing::SimProcess;
using testing::TcpConnect;
using testing::WriteAll;

using testing::Fd;
using testing::Id;
using testing::IdReply;
using testing::kCheck;

// A file of the test's own, removed at the end.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("velmorsim-rings-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json");
    std::ofstream(path) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int value = -1;
  while (status >> key) {
    if (key == "Threads:") {
      status >> value;
      break;
    }
  }
  return value;
}

// Waits until the control socket reports both ports of a ring connected.
bool BothConnected(SimProcess& sim, const util::Json& ring) {
  for (int i = 0; i < 500; ++i) {
    if (sim.Control({{"cmd", "list"}, {"ring", ring}})["port_connected"] == util::Json{true, true})
      return true;
    ::usleep(10'000);
  }
  return false;
}

TEST(Rings, ManyRingsAnswerIndependentlyOnOneThread) {
  // Ring k holds devices k+1 (generic) and 200 (S2, on every ring); ring 0
  // answers after a long latency the others do not have.
  constexpr int kRings = 40;
  util::Json rings = util::Json::array();
  for (int k = 0; k < kRings; ++k) {
    util::Json ring = {{"ports", {0, 0}},
                       {"devices", {std::to_string(k + 1) + ":generic", "200:S2"}}};
    if (k == 0) ring["latency"] = "3s";
    rings.push_back(ring);
  }
  TempFile file(util::Json{{"rings", rings}}.dump());
  SimProcess sim({"--rings", file.path.string(), "--control", "127.0.0.1:0"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  ASSERT_EQ(sim.ready_json()["rings"].size(), static_cast<std::size_t>(kRings));
  EXPECT_EQ(sim.ready_json()["rings"][7]["name"], "7");
  // One thread waits for signals, one runs every ring.
  EXPECT_EQ(Threads(sim.pid()), 2);

  std::vector<Fd> tx, rx;
  for (int k = 0; k < kRings; ++k) {
    tx.emplace_back(TcpConnect(sim.PortAddr(k, 0)));
    rx.emplace_back(TcpConnect(sim.PortAddr(k, 1)));
    ASSERT_GE(tx.back(), 0) << "ring " << k;
    ASSERT_GE(rx.back(), 0) << "ring " << k;
  }
  ASSERT_TRUE(BothConnected(sim, kRings - 1));
  // Every ring at once: the slow ring 0 holds up none of the others, which
  // all answer while its reply still waits.
  for (int k = 0; k < kRings; ++k) WriteAll(tx[k], Id(static_cast<std::uint8_t>(k + 1)));
  for (int k = 1; k < kRings; ++k) {
    const auto addr = static_cast<std::uint8_t>(k + 1);
    EXPECT_EQ(ReadFrames(tx[k], 1), IdReply(21, addr)) << "ring " << k;
    EXPECT_EQ(ReadFrames(rx[k], 2), Id(addr) + IdReply(21, addr)) << "ring " << k;
  }
  EXPECT_EQ(ReadFrames(rx[0], 2, milliseconds(0)), Id(1));  // the echo, not yet the reply
  EXPECT_EQ(ReadFrames(tx[0], 1, std::chrono::seconds(10)), IdReply(21, 1));
  // A device of another ring is not on this one.
  WriteAll(tx[3], Id(9));
  EXPECT_EQ(ReadFrames(tx[3], 1, milliseconds(300)), "");
  // Devices of the same address on two rings are two devices.
  ASSERT_EQ(sim.Control({{"cmd", "status"}, {"addr", 200}, {"values", {5}}, {"ring", 2}})["ok"],
            true);
  WriteAll(tx[2], EncodeRequest(200, 4));
  WriteAll(tx[3], EncodeRequest(200, 4));
  EXPECT_EQ(ReadFrames(tx[2], 1), EncodeReply(true, 4, Bytes{5}));
  EXPECT_EQ(ReadFrames(tx[3], 1), EncodeReply(true, 4, Bytes{0}));
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(Rings, ControlReachesTheRingItNames) {
  TempFile file(R"({"control": "127.0.0.1:0", "rings": [
    {"name": "north", "ports": [0, 0], "devices": ["5:generic", "7:generic"]},
    {"name": "south", "ports": [{"kind": "tcp-server", "addr": "127.0.0.1:0"}, 0],
     "devices": [{"addr": 5, "model": "S1"}, "7:generic"]}]})");
  SimProcess sim({"--rings", file.path.string()});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  ASSERT_FALSE(sim.ControlAddr().empty());
  Fd north_tx(TcpConnect(sim.PortAddr(0, 0))), north_rx(TcpConnect(sim.PortAddr(0, 1)));
  Fd south_tx(TcpConnect(sim.PortAddr(1, 0))), south_rx(TcpConnect(sim.PortAddr(1, 1)));
  ASSERT_TRUE(BothConnected(sim, "north"));
  ASSERT_TRUE(BothConnected(sim, "south"));

  // Cut by name: south's ring check no longer comes round, north's does.
  ASSERT_EQ(sim.Control({{"cmd", "cut"}, {"after", 1}, {"ring", "south"}})["ok"], true);
  WriteAll(north_tx, kCheck);
  WriteAll(south_tx, kCheck);
  EXPECT_EQ(ReadFrames(north_rx, 1), kCheck);
  EXPECT_EQ(ReadFrames(south_rx, 1, milliseconds(300)), "");
  EXPECT_EQ(sim.Control({{"cmd", "list"}, {"ring", "south"}})["cut"], 1);
  EXPECT_TRUE(sim.Control({{"cmd", "list"}, {"ring", 0}})["cut"].is_null());

  // Without "ring" a request goes to the first ring, by index to that ring.
  ASSERT_EQ(sim.Control({{"cmd", "silence"}, {"addr", 5}})["ok"], true);
  EXPECT_EQ(sim.Control({{"cmd", "device"}, {"addr", 5}, {"ring", "north"}})["device"]["silent"],
            true);
  EXPECT_EQ(sim.Control({{"cmd", "device"}, {"addr", 5}, {"ring", 1}})["device"]["silent"], false);
  WriteAll(north_tx, Id(5));
  WriteAll(south_tx, Id(5));
  EXPECT_EQ(ReadFrames(south_tx, 1), IdReply(21, 5));
  EXPECT_EQ(ReadFrames(north_tx, 1, milliseconds(300)), "");

  const auto rings = sim.Control({{"cmd", "rings"}});
  ASSERT_EQ(rings["rings"].size(), 2u);
  EXPECT_EQ(rings["rings"][1]["name"], "south");
  EXPECT_EQ(rings["rings"][1]["ports"][0]["addr"], sim.PortAddr(1, 0));

  for (const util::Json& ring :
       {util::Json("east"), util::Json(2), util::Json(-1), util::Json(true)}) {
    const auto answer = sim.Control({{"cmd", "list"}, {"ring", ring}});
    EXPECT_EQ(answer["ok"], false) << ring.dump();
    EXPECT_NE(answer.value("error", "").find("ring"), std::string::npos) << answer.dump();
  }
}

// Runs the program to its end; its exit status and what it wrote.
std::pair<int, std::string> RunToEnd(const std::string& args) {
  FILE* f = ::popen((testing::BinaryPath() + " " + args + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::string text;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Rings, BadRingsFileIsRefusedWithAClearMessage) {
  struct Case {
    const char* file;
    const char* message;  // part of what the program says
  };
  for (const Case& c : {
           Case{R"({"rings": []})", "\"rings\" must be a list of one ring or more"},
           Case{R"({"ports": [0], "devices": []})", "unknown rings file key \"ports\""},
           Case{R"({"rings": [{"ports": [0]}, {"devices": ["5:S1"]}]})",
                "ring 1: a ring needs \"ports\""},
           Case{R"({"rings": [{"name": "a", "ports": [0]}, {"name": "a", "ports": [0]}]})",
                "ring 1: the name \"a\" is taken"},
           Case{R"({"rings": [{"ports": [0], "devices": ["5:nosuch"]}]})",
                "ring 0: unknown model \"nosuch\""},
           Case{R"({"rings": [{"ports": [0], "control": "127.0.0.1:0"}]})",
                "ring 0: \"control\" belongs at the top"},
           Case{R"({"rings": [{"ports": [70000]}]})", "ring 0: port 70000 is outside"},
           Case{R"({"rings": [{"ports": [0], "speed": 3}]})", "ring 0: unknown ring file key"},
           Case{R"({"rings": [)", "parse error"},
       }) {
    TempFile file(c.file);
    const auto [status, text] = RunToEnd("--rings " + file.path.string());
    EXPECT_EQ(status, 2) << c.file;
    EXPECT_NE(text.find(file.path.string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.file << "\n" << text;
  }
  // Nothing that describes one ring is taken beside --rings.
  TempFile good(R"({"rings": [{"ports": [0]}]})");
  const auto [status, text] = RunToEnd("--rings " + good.path.string() + " --device 5:S1");
  EXPECT_EQ(status, 2);
  EXPECT_NE(text.find("--device describes one ring"), std::string::npos) << text;
  // A ring that cannot start names itself.
  TempFile taken(
      R"({"rings": [{"name": "a", "ports": [0]}, {"name": "b", "ports": [{"kind": "tcp-server", "addr": "127.0.0.1:99999"}]}]})");
  const auto [status2, text2] = RunToEnd("--rings " + taken.path.string());
  EXPECT_EQ(status2, 1);
  EXPECT_NE(text2.find("ring b: port 0"), std::string::npos) << text2;
}

}  // namespace
}  // namespace velmor::sim
