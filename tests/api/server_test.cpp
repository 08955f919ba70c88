// The server's own limits, in process and without a database: the deadline
// of a whole request, the caps on connections, and a body that is read only
// after the session check.
#include "api/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "options/options.h"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
namespace fs = std::filesystem;

// True once `done` holds, checked every 20 ms for at most `limit`.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    port_ = testing::FreePort();
    dir_ = fs::temp_directory_path() / ("velmor-server-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "server.toml") << "[api]\naddr = \"127.0.0.1:" << port_
                                        << "\"\nstatic_destination = \"" << dir_.string() << "\"\n";
    const std::string dir = dir_.string();
    const std::string_view dirs[] = {dir};
    ASSERT_FALSE(options::LoadConfigFrom("server", dirs));
    limits.stop_timeout = 5s;
    auto server = Server::Init("test server", limits);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    ASSERT_TRUE(WaitUntil([&] { return HttpClient(port_).Connect(); }));
    // The probe's own connection is gone before a test counts.
    ASSERT_TRUE(WaitUntil([&] { return server_->Load().connections == 0; }));
  }
  void TearDown() override {
    clients_.clear();
    if (server_) (void)server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A client from `source` that has sent `data` and holds its connection.
  HttpClient& Holder(const std::string& source, const std::string& data) {
    clients_.push_back(std::make_unique<HttpClient>(port_, source));
    EXPECT_TRUE(clients_.back()->SendRaw(data));
    return *clients_.back();
  }

  int port_ = 0;
  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::vector<std::unique_ptr<HttpClient>> clients_;
};

// A header that never ends holds its connection until the request's deadline.
constexpr const char* kEndlessHeader = "GET /health HTTP/1.1\r\nHost: x\r\n";

TEST_F(ServerLimitsTest, SlowBodiesDoNotKeepHealthWaiting) {
  Start({.max_connections = 8, .request_timeout = 2s});
  // Three times as many clients as places, from several hosts, each sending
  // a login body a byte at a time: every read comes in time, the whole body never.
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port_, "127.0.0." + std::to_string(2 + i % 6)));
    slow.back()->SendRaw("POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n{");
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Load().connections == 8; }));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->SendRaw(" ");
      std::this_thread::sleep_for(300ms);
    }
  });
  // Answered (500: there is no database here) within the probe's 15 s.
  HttpClient probe(port_, "127.0.0.1");
  const auto health = probe.Do("GET", "/health");
  stop = true;
  trickle.join();
  EXPECT_EQ(health.status, 500);
  EXPECT_NE(health.body.find("unable to check database connection"), std::string::npos);
}

TEST_F(ServerLimitsTest, BurstNeverPassesTheCap) {
  Start({.max_connections = 8, .max_connections_per_addr = 1000});
  for (int i = 0; i < 64; ++i) Holder("127.0.0.1", kEndlessHeader);
  ASSERT_TRUE(WaitUntil([&] { return server_->Load().connections >= 8; }));
  // Time for an accept loop that miscounts to take more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->Load().connections, 8);
  EXPECT_EQ(server_->Load().peak_connections, 8);
}

TEST_F(ServerLimitsTest, OneAddressGetsItsShareOnly) {
  Start({.max_connections = 16, .max_connections_per_addr = 2});
  auto& first = Holder("127.0.0.3", kEndlessHeader);
  Holder("127.0.0.3", kEndlessHeader);
  ASSERT_TRUE(WaitUntil([&] { return server_->Load().connections == 2; }));

  HttpClient third(port_, "127.0.0.3");
  const auto refused = third.Do("GET", "/version");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable: too many connections from this address\n");
  EXPECT_EQ(HttpClient(port_, "127.0.0.4").Do("GET", "/version").status, 200);

  // A place given back is there for the next client of that address.
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return server_->Load().connections == 1; }));
  EXPECT_EQ(HttpClient(port_, "127.0.0.3").Do("GET", "/version").status, 200);
}

TEST_F(ServerLimitsTest, BodyIsReadOnlyAfterTheSessionCheck) {
  // A deadline longer than the client waits: a server that waited for the
  // body would leave the client without an answer.
  Start({.request_timeout = 60s});
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"no token", "/v1/scheme/circle", {}},
      {"bad token", "/v1/scheme/circle", {"Authorization: Bearer x.y.z"}},
      {"expects 100-continue", "/v1/scheme/circle", {"Expect: 100-continue"}},
      {"whole upload", "/v1/options/c/1", {}},
      {"streamed upload", "/v1/service/update", {}},
  };
  for (const auto& c : cases) {
    HttpClient client(port_);
    std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n";
    for (const auto& h : c.headers) head += h + "\r\n";
    ASSERT_TRUE(client.SendRaw(head + "\r\n{"));
    const auto r = client.Read();
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
}

}  // namespace
}  // namespace velmor::api
