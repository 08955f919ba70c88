// The four circle kinds, each against a real peer: loopback sockets and a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "converter/frame.h"
#include "converter/peer.h"
#include "converter/socket.h"
#include "converter/transports.h"

namespace velmor::converter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string TypeOf(const verrors::Error& err) {
  const auto* v = err.AsVelmorError();
  return v ? v->ErrType() : "plain: " + err.String();
}

// Answers every "$0564…" request on `in` with the reply on `out`.
void Answer(testing::FrameSocket& in, testing::FrameSocket& out, int count) {
  for (int i = 0; i < count; ++i) {
    if (!in.ReadFrame()) return;
    out.Write("!6415057e\r");
  }
}

int FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = testing::Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int port = testing::BoundPort(fd);
  ::close(fd);
  return port;
}

// Waits until the other end closes `s` (nothing else may arrive on it).
bool ClosedByPeer(testing::FrameSocket& s, std::chrono::milliseconds limit = 5000ms) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(s.fd(), &c, 1, MSG_PEEK) == 0;
}

TEST(TCPClientTest, WaitsForTheConverterAndTakesEachNewConnection) {
  const int port = testing::FreeTCPPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto circle = NewTCPCLient({addr, 300ms, PortType::kTRX, std::nullopt},
                             {"", 0ns, PortType::kNone, std::nullopt});
  ASSERT_FALSE(circle->Connect());
  EXPECT_EQ(circle->Type(), "tcp-client");

  {
    SCOPED_TRACE("no converter yet");
    const Reply r = circle->Send(NewCommand(0x64, 5));
    EXPECT_EQ(TypeOf(r.Error()), "no reply");
    auto e = circle->Errors()->Receive(1s);
    ASSERT_EQ(e.status, util::ChannelStatus::kOk);
    EXPECT_EQ(e.item->String(), "no writer connection");
  }
  while (circle->Errors()->Receive(0s).status == util::ChannelStatus::kOk) {
  }

  // A frame written before the accept worker installs the connection goes
  // nowhere; the repetitions reach the converter once it is in place.
  circle->SetMaxRetryCount(8);
  testing::FrameSocket first = testing::DialTCP(port);
  ASSERT_GE(first.fd(), 0);
  {
    std::jthread conv([&] { Answer(first, first, 1); });
    EXPECT_FALSE(circle->Send(NewCommand(0x64, 5)).Error());
  }
  testing::FrameSocket second = testing::DialTCP(port);
  ASSERT_GE(second.fd(), 0);
  ASSERT_TRUE(ClosedByPeer(first));  // the replacement is in place
  {
    std::jthread conv([&] { Answer(second, second, 1); });
    EXPECT_FALSE(circle->Send(NewCommand(0x64, 5)).Error());
  }
  EXPECT_FALSE(first.ReadFrame(200ms));  // replaced and closed: no more traffic
  circle->Close();
}

// A converter that has not dialled in is a lost link, not a cut ring: the
// ring check must not answer "no reply" (which would split the ring).
TEST(TCPClientTest, RingCheckWithoutConverterIsNoCutRing) {
  const int tx = testing::FreeTCPPort();
  const int rx = testing::FreeTCPPort();
  auto circle =
      NewTCPCLient({"127.0.0.1:" + std::to_string(tx), 100ms, PortType::kTX, std::nullopt},
                   {"127.0.0.1:" + std::to_string(rx), 100ms, PortType::kRX, std::nullopt});
  ASSERT_FALSE(circle->Connect());
  EXPECT_FALSE(circle->AwaitConverter(50ms));
  const auto err = circle->CheckBrokenCircle();
  EXPECT_EQ(TypeOf(err), verrors::kCircleConnectionNil) << err.String();
  EXPECT_EQ(err.String(), "converter not connected");

  // One port dialled in is not enough; both are.
  testing::FrameSocket out = testing::DialTCP(tx);
  ASSERT_GE(out.fd(), 0);
  EXPECT_FALSE(circle->AwaitConverter(200ms));
  testing::FrameSocket in = testing::DialTCP(rx);
  ASSERT_GE(in.fd(), 0);
  EXPECT_TRUE(circle->AwaitConverter(5s));
  circle->Close();
}

// An empty host listens on every address, IPv6 and IPv4 alike.
TEST(TCPClientTest, EmptyHostTakesIPv6AndIPv4Converters) {
  const int port = testing::FreeTCPPort();
  auto circle = NewTCPCLient({":" + std::to_string(port), 300ms, PortType::kTRX, std::nullopt},
                             {"", 0ns, PortType::kNone, std::nullopt});
  ASSERT_FALSE(circle->Connect());
  circle->SetMaxRetryCount(8);  // the first write may come before the connection is in place
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  const sockaddr_in v4 = testing::Loopback(port);
  const std::pair<const sockaddr*, socklen_t> converters[] = {
      {reinterpret_cast<const sockaddr*>(&v6), sizeof v6},
      {reinterpret_cast<const sockaddr*>(&v4), sizeof v4},
  };
  for (const auto& [to, len] : converters) {
    SCOPED_TRACE(to->sa_family == AF_INET6 ? "IPv6" : "IPv4");
    testing::FrameSocket conv(::socket(to->sa_family, SOCK_STREAM, 0));
    if (conv.fd() < 0 && to->sa_family == AF_INET6) continue;  // a host without IPv6
    ASSERT_EQ(::connect(conv.fd(), to, len), 0) << std::strerror(errno);
    std::jthread answer([&] { Answer(conv, conv, 1); });
    EXPECT_FALSE(circle->Send(NewCommand(0x64, 5)).Error());
  }
  circle->Close();
}

// Out of descriptors, accept fails at once as long as a converter waits:
// the failures are retried, and reported, at a falling rate.
TEST(TCPClientTest, AcceptFailuresBackOff) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own; with every
  // descriptor taken they report false faults.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  const int port = testing::FreeTCPPort();
  auto circle =
      NewTCPCLient({"127.0.0.1:" + std::to_string(port), 300ms, PortType::kTRX, std::nullopt},
                   {"", 0ns, PortType::kNone, std::nullopt});
  ASSERT_FALSE(circle->Connect());
  testing::FrameSocket conv(
      ::socket(AF_INET, SOCK_STREAM, 0));  // made before the descriptors run out
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  const auto to = testing::Loopback(port);
  const int connected = ::connect(conv.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int failures = 0;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    auto e = circle->Errors()->Receive(until - Clock::now());
    if (e.status == util::ChannelStatus::kOk && e.item->String().starts_with("unable to accept"))
      ++failures;
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 12);       // retried every 10 ms, it was about 150
  circle->SetMaxRetryCount(10);  // the next try comes within a second
  std::jthread answer([&] { Answer(conv, conv, 1); });
  EXPECT_FALSE(circle->Send(NewCommand(0x64, 5)).Error());
  circle->Close();
}

TEST(UDPTest, SendsToTheConverterAndReadsOnItsOwnPortNumber) {
  detail::SetUDPPortSharing(true);  // the converter is on this machine
  // The converter sits on 127.0.0.2:P; the session listens on P on every
  // interface, so replies sent to 127.0.0.1:P reach it.
  const int conv_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(conv_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(conv_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = testing::Loopback(0, "127.0.0.2");
  ASSERT_EQ(::bind(conv_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int p = testing::BoundPort(conv_fd);
  testing::FrameSocket conv(conv_fd);
  const std::string addr = "127.0.0.2:" + std::to_string(p);

  auto circle = NewUDPCircle({addr, 300ms, PortType::kTX, std::nullopt},
                             {addr, 300ms, PortType::kRX, std::nullopt});
  auto err = circle->Connect();
  ASSERT_FALSE(err) << err.String();
  const std::string long_reply = Text(EncodeReply(true, 0x64, Bytes{1, 2, 3, 4, 5, 6, 7}));
  const std::vector<std::vector<std::string>> answers = {
      {"!6415057e\r"},
      {"!6415", "057e\r"},  // one frame in two datagrams
      {long_reply},         // more than 16 bytes in one datagram
  };
  std::jthread converter([&] {
    for (const auto& datagrams : answers) {
      if (!conv.ReadFrame()) return;
      auto to = testing::Loopback(p);
      for (const auto& d : datagrams)
        ::sendto(conv_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  for (const auto& datagrams : answers) {
    std::string whole;
    for (const auto& d : datagrams) whole += d;
    const Reply r = circle->Send(NewCommand(0x64, 5));
    EXPECT_FALSE(r.Error()) << r.Error().String();
    EXPECT_EQ(Text(r.Raw()), whole);
  }
  circle->Close();
}

// The kernel would let two sockets of this process with address reuse share
// the port and spread the replies between them; the second circle fails
// instead. Without the sharing needed by a simulator on the same machine, the
// port is not shared with other programs either.
TEST(UDPTest, APortIsListenedOnByOneCircleAtATime) {
  const int p = FreeUDPPort();
  const std::string addr = "127.0.0.2:" + std::to_string(p);
  const CirclePort port{addr, 100ms, PortType::kTRX, std::nullopt},
      none{"", 0ns, PortType::kNone, std::nullopt};
  auto expect_refused = [&](Circle& c) {
    const auto err = c.Connect();
    EXPECT_EQ(TypeOf(err), "connection failed");
    EXPECT_TRUE(
        err.String().starts_with("unable to listen UDP port (:" + std::to_string(p) + "): "))
        << err.String();
  };
  {
    SCOPED_TRACE("another program on the port");
    detail::SetUDPPortSharing(false);
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    auto a = testing::Loopback(p, "127.0.0.2");
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto circle = NewUDPCircle(port, none);
    expect_refused(*circle);
    circle->Close();
    ::close(other);
  }
  detail::SetUDPPortSharing(true);
  auto first = NewUDPCircle(port, none);
  ASSERT_FALSE(first->Connect());
  auto second = NewUDPCircle(port, none);
  expect_refused(*second);
  second->Close();
  first->Close();
  auto third = NewUDPCircle(port, none);
  EXPECT_FALSE(third->Connect());  // free again
  third->Close();
}

// Anyone can send to the session's UDP port: answers from another host than
// the converter's are dropped.
TEST(UDPTest, AnswersFromOtherHostsAreDropped) {
  detail::SetUDPPortSharing(true);
  const int conv_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(conv_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(conv_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = testing::Loopback(0, "127.0.0.2");
  ASSERT_EQ(::bind(conv_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int p = testing::BoundPort(conv_fd);
  testing::FrameSocket conv(conv_fd);
  const int intruder = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto b = testing::Loopback(0, "127.0.0.3");
  ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  testing::FrameSocket intruder_socket(intruder);
  const std::string addr = "127.0.0.2:" + std::to_string(p);

  auto circle = NewUDPCircle({addr, 100ms, PortType::kTX, std::nullopt},
                             {addr, 100ms, PortType::kRX, std::nullopt});
  auto err = circle->Connect();
  ASSERT_FALSE(err) << err.String();
  circle->SetMaxRetryCount(1);
  std::jthread converter([&] {
    auto to = testing::Loopback(p);
    if (!conv.ReadFrame()) return;
    ::sendto(intruder, "!6415057e\r", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (!conv.ReadFrame()) return;
    ::sendto(conv_fd, "!6415057e\r", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  EXPECT_EQ(TypeOf(circle->Send(NewCommand(0x64, 5)).Error()), "no reply");
  circle->SetMaxRetryCount(20);  // the converter may be slow to run on a loaded machine
  const Reply r = circle->Send(NewCommand(0x64, 5));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  circle->Close();
}

TEST(TCPServerTest, FailedConnectCanBeRetried) {
  const int port = testing::FreeTCPPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto circle = NewTCPServerCircle({addr, 300ms, PortType::kTRX, std::nullopt},
                                   {"", 0ns, PortType::kNone, std::nullopt});
  EXPECT_EQ(TypeOf(circle->Connect()), "connection failed");  // no converter yet

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = testing::Loopback(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  testing::FrameSocket listener(fd);
  auto err = circle->Connect();
  ASSERT_FALSE(err) << err.String();
  testing::FrameSocket conv(::accept(fd, nullptr, nullptr));
  std::jthread answer([&] { Answer(conv, conv, 1); });
  EXPECT_FALSE(circle->Send(NewCommand(0x64, 5)).Error());
  circle->Close();
}

TEST(RS485Test, TalksThroughAPseudoTerminal) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  serial::Config config;
  config.BaudRate = 9600;
  config.Address = "ignored: the port's addr wins";
  auto circle = NewRS485Circle({name, 200ms, PortType::kTRX, config},
                               {"", 0ns, PortType::kNone, std::nullopt});
  EXPECT_EQ(circle->Port(0)->Config->Address, name);
  EXPECT_EQ(circle->Port(0)->Config->Timeout, 200ms);
  auto err = circle->Connect();
  ASSERT_FALSE(err) << err.String();
  testing::FrameSocket dev(master);
  std::jthread converter([&] {
    auto f = dev.ReadFrame();
    if (f == "$056469\r") dev.Write("!6415057e\r");
  });
  const Reply r = circle->Send(NewCommand(0x64, 5));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  EXPECT_EQ(Text(r.Raw()), "!6415057e\r");
  converter.join();
  circle->Close();
}

TEST(ConnectTest, Failures) {
  const int free_port = testing::FreeTCPPort();
  struct Case {
    std::string name;
    std::shared_ptr<Circle> circle;
    std::string type;
    std::string message_start;
  };
  const CirclePort none{"", 0ns, PortType::kNone, std::nullopt};
  const Case cases[] = {
      {"missing serial device",
       NewRS485Circle({"/dev/velmor-no-such-tty", 100ms, PortType::kTRX, serial::Config{}}, none),
       "connection failed", "unable to connect to serial port /dev/velmor-no-such-tty: open"},
      {"nobody listening",
       NewTCPServerCircle(
           {"127.0.0.1:" + std::to_string(free_port), 100ms, PortType::kTRX, std::nullopt}, none),
       "connection failed", "unable to dial TCP address (127.0.0.1:"},
      {"address without port",
       NewTCPServerCircle({"127.0.0.1", 100ms, PortType::kTRX, std::nullopt}, none),
       "network operation failed", "unable to resolve TCP address (127.0.0.1): "},
      {"listen on a foreign address",
       NewTCPCLient({"192.0.2.1:4001", 100ms, PortType::kTRX, std::nullopt}, none), "listen failed",
       "unable to listen TCP address (192.0.2.1:4001): "},
      {"UDP without port", NewUDPCircle({"127.0.0.1", 100ms, PortType::kRX, std::nullopt}, none),
       "network operation failed", "unable to split UDP address to host and port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = c.circle->Connect();
    ASSERT_TRUE(err);
    EXPECT_EQ(TypeOf(err), c.type);
    EXPECT_TRUE(err.String().starts_with(c.message_start)) << err.String();
    EXPECT_TRUE(err.AsVelmorError()->Fields().contains("circle_uuid"));
    c.circle->Close();
  }
}

TEST(ConnectTest, PortOfRoleNoneIsNeverOpened) {
  const CirclePort bad{"/dev/velmor-no-such-tty", 100ms, PortType::kNone, serial::Config{}};
  const CirclePort bad_net{"no-such-host.invalid:1", 100ms, PortType::kNone, std::nullopt};
  const std::shared_ptr<Circle> circles[] = {
      NewRS485Circle(bad, bad),
      NewTCPServerCircle(bad_net, bad_net),
      NewTCPCLient(bad_net, bad_net),
      NewUDPCircle(bad_net, bad_net),
  };
  for (const auto& c : circles) {
    SCOPED_TRACE(c->Type());
    EXPECT_FALSE(c->Connect());
  }
  // Nothing to write to: the sender waits out its time-out.
  const Reply r = circles[0]->Send(NewCommand(0x64, 5));
  EXPECT_EQ(TypeOf(r.Error()), "no reply");
  auto e = circles[0]->Errors()->Receive(1s);
  ASSERT_EQ(e.status, util::ChannelStatus::kOk);
  EXPECT_EQ(e.item->String(), "no more TX ports available");
  for (const auto& c : circles) c->Close();
  EXPECT_FALSE(NewCircle("serial", {}, {}));
  EXPECT_EQ((*NewCircle("udp", {}, {}))->Type(), "udp");
}

}  // namespace
}  // namespace velmor::converter
