/*
 * Checks the syslog sink against real sockets. A UDP listener on loopback must receive a logged
 * warning together with its field and its severity prefix, and enabling TCP toward a port with no
 * listener must fail.
 */
#include "logging/syslog_hook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace velmor;

TEST(Syslog, UdpSinkDeliversEveryEntryWithItsSeverity) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port; getsockname then reads it back to build
  // the address.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);

  logging::Logger logger;
  logger.SetOutput([](std::string_view) {});
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  ASSERT_FALSE(logging::SyslogEnable("udp", addr, logger));
  logger.WithField("circle_id", "c1").Warn("ring broken");

  pollfd p{fd, POLLIN, 0};
  // Waits at most five seconds for the datagram, so a lost packet fails the test rather than
  // blocking it.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  const std::string got(buf, n > 0 ? n : 0);
  EXPECT_EQ(got.rfind("<4>", 0), 0u) << got;  // facility kernel, severity warning
  EXPECT_NE(got.find("level=warning msg=\"ring broken\" circle_id=c1\n"), std::string::npos) << got;
}

TEST(Syslog, UnreachableTcpServerFailsToEnable) {
  logging::Logger logger;
  // Port 1 on loopback: nothing listens there.
  EXPECT_TRUE(logging::SyslogEnable("tcp", "127.0.0.1:1", logger));
}
