// Event WebSockets beside clients that misbehave: one that never reads and
// one that vanishes without a close handshake. The others get every event,
// the stuck streams are closed, and the service's memory stays bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <iostream>

#include "api/ws_client.h"
#include "db/test_database.h"
#include "e2e/faults_fixture.h"

namespace velmor::e2e::faults {
namespace {

using velmor::testing::TestDatabase;
using velmor::testing::WsClient;

// Upgrades a raw connection to the event stream and returns its socket. A
// small receive buffer, set before connecting, makes a client that does not
// read stall the server's writes soon.
int RawStream(int port, const std::string& token, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  sim::testing::WriteAll(fd, "GET /v1/ws/events/" + token +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                 "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.find(" 101 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what is left on the socket; true when the server closed it.
bool ClosedByServer(int fd) {
  char buf[65536];
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;  // open and quiet
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// The switch events a reader got: "enable device" / "disable device" per device.
int Switches(WsClient& ws, std::chrono::milliseconds wait) {
  int n = 0;
  while (auto m = ws.Next(wait)) {
    const auto j = Json::parse(*m, nullptr, false);
    if (j.is_object() && j.value("type", "") == "activate/deactivate") ++n;
  }
  return n;
}

TEST(StreamFaults, StuckAndVanishedClientsCostOnlyThemselves) {
  VELMOR_REQUIRE_DATABASE();
  const std::string dsn = TestDatabase::Get()->DSN();
  Site site(dsn, 4);
  ASSERT_EQ(site.Start(), "") << site.LogTail();
  const pid_t pid = site.Pid();
  const int fds_before = ProcEntries(pid, "fd");
  const long rss_before = RssKiB(pid);
  const std::string target = "/v1/ws/events/" + site.token();

  auto reader1 = std::make_unique<WsClient>(site.api_port(), target);
  auto reader2 = std::make_unique<WsClient>(site.api_port(), target);
  const int stuck = RawStream(site.api_port(), site.token(), 4096);
  const int vanished = RawStream(site.api_port(), site.token());
  ASSERT_TRUE(reader1->ok() && reader2->ok());
  ASSERT_GE(stuck, 0);
  ASSERT_GE(vanished, 0);
  // Gone at once, without a close frame: a reset, as from a crashed client.
  const linger hard{1, 0};
  ::setsockopt(vanished, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(vanished);

  // Operators switch devices off and on as fast as the API answers, while
  // the alarms change: far more than the stuck client's buffers take.
  int switched = 0;
  {
    AlarmToggler toggler(site, 250ms);
    for (auto end = std::chrono::steady_clock::now() + 25s;
         std::chrono::steady_clock::now() < end;) {
      for (int a = 1; a <= site.devices(); ++a) {
        for (const char* mode : {"disable", "enable"}) {
          const auto r = site.Call(
              "GET", std::string("/v1/service/mode/") + mode + "/device/" + Site::DeviceID(a));
          switched += r.status == 204 ? 1 : 0;
        }
      }
    }
  }
  ASSERT_GT(switched, 200) << site.LogTail();
  EXPECT_EQ(Switches(*reader1, 3s), switched);
  EXPECT_EQ(Switches(*reader2, 1s), switched);

  // By now the stuck stream has waited longer than the write time-out (10 s).
  EXPECT_TRUE(ClosedByServer(stuck)) << "the stuck stream is still open";
  ::close(stuck);
  const long rss_after = RssKiB(pid);
  std::cout << "[ figures  ] " << switched << " switches; RSS " << rss_before << " -> " << rss_after
            << " KiB\n";
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "RSS grew by more than 64 MiB";

  // Every stream gone gives its descriptors back.
  reader1.reset();
  reader2.reset();
  int fds_after = 0;
  EXPECT_TRUE(
      WaitUntil([&] { return (fds_after = ProcEntries(pid, "fd")) <= fds_before + 6; }, 30s))
      << fds_before << " -> " << fds_after;
  EXPECT_TRUE(site.service().Running());
}

}  // namespace
}  // namespace velmor::e2e::faults
