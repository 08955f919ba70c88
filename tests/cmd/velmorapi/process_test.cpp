// Runs the real binary: command line, configuration errors, exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "cmd/velmorapi/service.h"

using velmor::testing::Service;

namespace {

// A loopback listener that takes connections and never answers: a database
// that holds start-up in its first query.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // True once a client connected within `limit`.
  bool Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    peer_ = ::accept(fd_, nullptr, nullptr);
    return peer_ >= 0;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(Process, DefaultsCarryOnUntilTheDatabase) {
  // The built-in DSN names no PostgreSQL server, so start-up on defaults ends there.
  Service s({"-config", "nosuch", "-woc"});
  EXPECT_EQ(s.Wait(), 1);
  const std::string err = s.Stderr();
  EXPECT_NE(err.find("Configuration file not found"), std::string::npos) << err;
  EXPECT_NE(err.find("Unable to initialize databases"), std::string::npos) << err;
}

TEST(Process, CommandLineExitCodes) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-h"}, 0}, {{"-help"}, 0}, {{"-bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    Service s(args);
    EXPECT_EQ(s.Wait(), code) << testing::PrintToString(args);
    EXPECT_NE(s.Stderr().find("Usage of"), std::string::npos);
  }
}

TEST(Process, UnparsableConfigurationIsFatal) {
  Service s({"-config", "broken"}, {{"broken.json", "{ \"log\": "}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to load configuration file"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("config_name=broken"), std::string::npos);
}

TEST(Process, BadLevelIsFatal) {
  Service s({"-config", "site"}, {{"site.toml", "[log]\nlevel = \"loud\"\n"}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to initialize log system"), std::string::npos) << s.Stderr();
}

TEST(Process, StopSignalDuringStartupEndsTheProcess) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SilentServer db;
    const std::string config = "[db]\ndsn = \"host=127.0.0.1 port=" + std::to_string(db.Port()) +
                               " dbname=none connect_timeout=120\"\ntimeout = \"120s\"\n";
    Service s({"-config", "site"}, {{"site.toml", config}});
    ASSERT_TRUE(db.Accept(std::chrono::seconds(30))) << s.Stderr();
    s.Signal(sig);
    // Ends by the signal, as without a handler, long before the database gives up.
    EXPECT_EQ(s.Wait(std::chrono::seconds(20)), 128 + sig) << s.Stderr();
    EXPECT_EQ(s.Stderr().find("shutdown application"), std::string::npos);
  }
}
