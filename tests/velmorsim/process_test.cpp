// The built program over real loopback sockets and a pty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "frames_fixture.h"
#include "sim_process.h"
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

TEST(Process, TrxPortAnswersAndExitsCleanlyOnSigterm) {
  // Port 0 lets the system pick a free port, which PortAddr reports afterwards.
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--device", "5:generic", "--device", "7:generic"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  Fd conn(TcpConnect(sim.PortAddr(0)));
  ASSERT_GE(conn, 0);
  WriteAll(conn, Id(5));
  EXPECT_EQ(ReadFrames(conn, 1), "!6415057e\r");
  // Two requests in one write: both answered, in order; nothing for address 9.
  WriteAll(conn, Id(9) + Id(7) + EncodeRequest(7, 4));
  // Address 9 has no device and gets no reply, so exactly two frames arrive: device 7's
  // identification and its status.
  EXPECT_EQ(ReadFrames(conn, 2), IdReply(21, 7) + EncodeReply(true, 4, Bytes{0}));
  // Stop's result is the program's exit status, which must be 0 after shutdown.
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(Process, NewConnectionReplacesTheOld) {
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--device", "5:generic"});
  ASSERT_TRUE(sim.ready());
  Fd first(TcpConnect(sim.PortAddr(0)));
  Fd second(TcpConnect(sim.PortAddr(0)));
  char c;
  pollfd p{first, POLLIN, 0};
  // The old connection becomes readable and read returns 0, end of file, once the simulator closes
  // it for the newer one.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::read(first, &c, 1), 0);  // the old connection was closed
  WriteAll(second, Id(5));
  EXPECT_EQ(ReadFrames(second, 1), IdReply(21, 5));
}

TEST(Process, RingEchoesOnRxAndACutKeepsEachSide) {
  SimProcess sim({"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0", "--device",
                  "5:generic", "--device", "7:generic", "--control", "127.0.0.1:0"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  Fd tx(TcpConnect(sim.PortAddr(0)));
  Fd rx(TcpConnect(sim.PortAddr(1)));
  ASSERT_GE(tx, 0);
  ASSERT_GE(rx, 0);
  // Both accepted before the first frame, or the echo would have nowhere to go.
  for (int i = 0;
       i < 500 && sim.Control({{"cmd", "list"}})["port_connected"] != util::Json{true, true}; ++i) {
    ::usleep(10'000);
  }

  WriteAll(tx, Id(7));
  EXPECT_EQ(ReadFrames(rx, 2), Id(7) + IdReply(21, 7));  // the echo first, then the reply
  EXPECT_EQ(ReadFrames(tx, 1), IdReply(21, 7));          // and back towards the sender
  WriteAll(tx, kCheck);
  EXPECT_EQ(ReadFrames(rx, 1), kCheck);

  // Cutting after the first device leaves 5 on the transmit side and 7 past the cut.
  ASSERT_EQ(sim.Control({{"cmd", "cut"}, {"after", 1}})["ok"], true);
  WriteAll(tx, kCheck + Id(7));
  EXPECT_EQ(ReadFrames(rx, 1, milliseconds(300)), "");  // nothing crosses the cut
  EXPECT_EQ(ReadFrames(tx, 1, milliseconds(300)), "");  // 7 lies beyond it
  // Split mode: each port reaches its own side.
  WriteAll(tx, Id(5));
  EXPECT_EQ(ReadFrames(tx, 1), IdReply(21, 5));
  WriteAll(rx, Id(7));
  EXPECT_EQ(ReadFrames(rx, 1), IdReply(21, 7));

  // repair rejoins the ring, so the check frame crosses to rx once more.
  ASSERT_EQ(sim.Control({{"cmd", "repair"}})["ok"], true);
  WriteAll(tx, kCheck);
  EXPECT_EQ(ReadFrames(rx, 1), kCheck);
}

TEST(Process, ControlCommandsChangeTheRing) {
  SimProcess sim(
      {"--tcp-server", "127.0.0.1:0", "--device", "5:generic", "--control", "127.0.0.1:0"});
  ASSERT_TRUE(sim.ready());
  Fd conn(TcpConnect(sim.PortAddr(0)));

  // count 2 makes two identification requests fail before the third is answered normally.
  EXPECT_EQ(sim.Control({{"cmd", "fail"}, {"addr", 5}, {"count", 2}})["ok"], true);
  for (int i = 0; i < 3; ++i) WriteAll(conn, Id(5));
  EXPECT_EQ(ReadFrames(conn, 3), "?6464\r?6464\r" + IdReply(21, 5));

  EXPECT_EQ(sim.Control({{"cmd", "status"}, {"addr", 5}, {"values", {17}}})["ok"], true);
  WriteAll(conn, EncodeRequest(5, 4));
  EXPECT_EQ(ReadFrames(conn, 1), EncodeReply(true, 4, Bytes{17}));

  EXPECT_EQ(sim.Control({{"cmd", "silence"}, {"addr", 5}})["ok"], true);
  WriteAll(conn, Id(5));
  EXPECT_EQ(ReadFrames(conn, 1, milliseconds(300)), "");
  // Silence is switched off again so device 5 answers the later requests.
  EXPECT_EQ(sim.Control({{"cmd", "silence"}, {"addr", 5}, {"on", false}})["ok"], true);

  EXPECT_EQ(sim.Control({{"cmd", "add"}, {"device", "9:Q:fw=5.5"}})["ok"], true);
  WriteAll(conn, Id(9));
  EXPECT_EQ(ReadFrames(conn, 1), IdReply(43, 9));
  const auto list = sim.Control({{"cmd", "list"}});
  ASSERT_EQ(list["devices"].size(), 2u);
  EXPECT_EQ(list["devices"][1]["fw"], "5.5");
  EXPECT_EQ(sim.Control({{"cmd", "remove"}, {"addr", 9}})["ok"], true);
  WriteAll(conn, Id(9));
  EXPECT_EQ(ReadFrames(conn, 1, milliseconds(300)), "");

  // Each bad command must get ok false plus an error: unknown command, removing an absent address,
  // a cut beyond the devices, dropping a missing port, adding an address already in use.
  for (const util::Json& bad :
       {util::Json{{"cmd", "nosuch"}}, util::Json{{"cmd", "remove"}, {"addr", 200}},
        util::Json{{"cmd", "cut"}, {"after", 5}}, util::Json{{"cmd", "drop"}, {"port", 1}},
        util::Json{{"cmd", "add"}, {"device", "5:generic"}}}) {
    const auto answer = sim.Control(bad);
    EXPECT_EQ(answer["ok"], false) << bad.dump();
    EXPECT_TRUE(answer.contains("error")) << bad.dump();
  }

  // drop closes the current connection on port 0, which the peer sees as end of file, while the
  // port still accepts a new connection.
  EXPECT_EQ(sim.Control({{"cmd", "drop"}, {"port", 0}})["ok"], true);
  char c;
  pollfd p{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::read(conn, &c, 1), 0);
  Fd again(TcpConnect(sim.PortAddr(0)));
  WriteAll(again, Id(5));
  EXPECT_EQ(ReadFrames(again, 1), IdReply(21, 5));
}

TEST(Process, TcpClientConnectsAndReconnectsAfterADrop) {
  // The test plays the TCP server, listening on a loopback port chosen by the system, whose number
  // getsockname reads back.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  SimProcess sim({"--tcp-client", addr, "--device", "5:S2"});
  ASSERT_TRUE(sim.ready());
  // Each round waits up to 10 s for the simulator's connection, then checks that device 5, an S2,
  // answers with type 22.
  for (int round = 0; round < 2; ++round) {
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "round " << round;
    Fd conn(::accept(listener, nullptr, nullptr));
    WriteAll(conn, Id(5));
    EXPECT_EQ(ReadFrames(conn, 1), IdReply(22, 5));
  }  // closing the accepted connection makes the simulator connect again
}

// The service's side of a "udp" circle: port P on all interfaces, with SO_REUSEADDR.
int ServiceUdpSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

void SendUdp(const char* host, int port, const std::string& bytes) {
  Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &to.sin_addr);
  ::sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Datagrams until one ends a frame; their sizes go to `sizes`.
std::string ReceiveFrame(int fd, std::vector<std::size_t>& sizes) {
  // Stops at the first CR, or early after 5 s without data or on a receive error, returning
  // whatever arrived.
  std::string all;
  while (all.find('\r') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    char buf[2048];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(Process, UdpSharesThePortNumberAndSendsSmallDatagrams) {
  for (const bool service_first : {true, false}) {
    SCOPED_TRACE(service_first ? "service binds first" : "simulator binds first");
    // Binding port 0 finds a free number P; the probe is then closed so that both sides can bind
    // P, and fd set to -1 so Fd does not close it again.
    Fd probe(ServiceUdpSocket(0));
    const int port = LocalPort(probe);
    ::close(probe.fd);
    probe.fd = -1;
    Fd service(service_first ? ServiceUdpSocket(port) : -1);
    SimProcess sim({"--udp", "127.0.0.2:" + std::to_string(port), "--device", "1:KB"});
    ASSERT_TRUE(sim.ready()) << "bind beside the service's socket failed";
    if (!service_first) service.fd = ServiceUdpSocket(port);
    ASSERT_GE(service, 0);

    // To the converter's address: the simulator answers, in datagrams of at
    // most 16 bytes, to the service's port P.
    const Bytes slot{1};
    // Command 11 to the KB gives a 26-byte reply, which must arrive as exactly two datagrams of at
    // most 16 bytes.
    SendUdp("127.0.0.2", port, EncodeRequest(1, 11, slot));
    std::vector<std::size_t> sizes;
    const std::string reply = ReceiveFrame(service, sizes);
    EXPECT_EQ(reply.size(), 26u);
    EXPECT_EQ(reply.substr(0, 3), "!0b");
    ASSERT_EQ(sizes.size(), 2u);
    for (auto n : sizes) EXPECT_LE(n, 16u);
    // To 127.0.0.1:P: the service's own socket gets it, not the simulator.
    sizes.clear();
    SendUdp("127.0.0.1", port, Id(1));
    EXPECT_EQ(ReceiveFrame(service, sizes), Id(1));
  }
}

TEST(Process, SerialPortOverAPty) {
  const auto link =
      std::filesystem::temp_directory_path() / ("velmorsim-tty-" + std::to_string(::getpid()));
  {
    // The simulator creates the link as a symlink to its pty.
    SimProcess sim({"--serial", link.string(), "--device", "4:T1"});
    ASSERT_TRUE(sim.ready()) << sim.ready_line();
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    Fd tty(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(tty, 0);
    const std::string req = EncodeRequest(4, 4);
    ASSERT_EQ(::write(tty, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(ReadFrames(tty, 1), EncodeReply(true, 4, Bytes{0, 8}));
    EXPECT_EQ(sim.Stop(), 0);
  }
  // symlink_status looks at the link itself, so a dangling link left after shutdown would still
  // count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(Process, DemoRingAnswersForEveryFamily) {
  SimProcess sim(
      {"--ring", VELMORSIM_DEMO_RING, "--tcp-server", "127.0.0.1:0", "--control", "127.0.0.1:0"});
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  Fd conn(TcpConnect(sim.PortAddr(0)));
  const auto list = sim.Control({{"cmd", "list"}});
  ASSERT_GE(list["devices"].size(), 6u);
  // Every listed device must answer identification with the type and address that list reports.
  for (const auto& d : list["devices"]) {
    const auto addr = d["addr"].get<std::uint8_t>();
    WriteAll(conn, Id(addr));
    EXPECT_EQ(ReadFrames(conn, 1), IdReply(d["type"].get<std::uint8_t>(), addr)) << d.dump();
  }
  WriteAll(conn, EncodeRequest(2, 104));  // the S1's letter, set in the file
  EXPECT_EQ(ReadFrames(conn, 1), EncodeReply(true, 104, Bytes{3}));
}

TEST(Process, HelpExplainsPortsAndUdpSharing) {
  // Runs the binary with --help through a shell and reads all its output; pclose returns 0 when it
  // exits with status 0.
  FILE* f = ::popen((testing::BinaryPath() + " --help").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  EXPECT_EQ(::pclose(f), 0);
  for (const char* word : {"--tcp-server", "--tcp-client", "--udp", "--serial", "SO_REUSEPORT",
                           "ready", "--control", "\"cmd\":\"fail\""}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace velmor::sim
