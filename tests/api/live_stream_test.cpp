#include "api/live_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <mutex>

#include "api/ws_client.h"
#include "types/log_entry.h"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A stream on a loopback connection: the test side connects a client, the
// stream side answers the upgrade and runs the stream under test.
class LiveStreamTest : public ::testing::Test {
 protected:
  // Opens a stream of `kind`; the consumer it registers is kept for Consumer().
  // A client that is not `reading` never reads a message.
  void Open(LiveStreamKind kind, bool reading = true) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    auto client = std::async(std::launch::async, [port, reading] {
      return std::make_unique<testing::WsClient>(port, "/v1/ws/logs/token", reading);
    });
    tcp::socket socket(ioc_);
    acceptor.accept(socket);
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> upgrade;
    http::read(socket, buf, upgrade);
    kind.add = [this](const std::shared_ptr<types::Consumer>& c) {
      std::lock_guard lock(mu_);
      consumer_ = c;
    };
    kind.del = [](const std::shared_ptr<types::Consumer>&) {};
    ASSERT_FALSE(StartLiveStream(socket.release(), upgrade, std::move(kind)));
    client_ = client.get();
    ASSERT_TRUE(client_->ok());
  }

  std::shared_ptr<types::Consumer> Consumer() {
    std::lock_guard lock(mu_);
    return consumer_;
  }

  static types::EventsPtr Line(int n) {
    auto e = std::make_shared<types::LogEntry>();
    e->Message = std::to_string(n);
    return e;
  }

  asio::io_context ioc_;
  std::unique_ptr<testing::WsClient> client_;
  std::mutex mu_;  // guards consumer_
  std::shared_ptr<types::Consumer> consumer_;
};

// A ping that goes out while an item waits must not strand the item: every
// item of a long run arrives, in order, with pings going out all the time.
TEST_F(LiveStreamTest, PingsBetweenMessagesLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(Open({.consumer_name = "logs_test",
                                .add = {},
                                .del = {},
                                .guard = recovery::Guard::kRecover,
                                .ping_period = 1ms,
                                .write_timeout = 2s}));
  auto consumer = Consumer();
  ASSERT_TRUE(consumer);
  constexpr int kItems = 20000;
  std::thread feeder([&] {
    for (int i = 0; i < kItems; ++i) {
      if (consumer->Queue().Send(Line(i), 10s) != util::ChannelStatus::kOk) return;
    }
  });
  int received = 0;
  for (; received < kItems; ++received) {
    auto m = client_->Next(10s);
    if (!m) break;
    auto j = util::Json::parse(*m);
    ASSERT_EQ(j.at("message"), std::to_string(received)) << *m;
  }
  feeder.join();
  EXPECT_EQ(received, kItems);
  client_.reset();
  for (int i = 0; i < 200 && LiveStreamsRunning() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LiveStreamsRunning(), 0);
}

// A client that stops reading is closed once a write has waited the write
// time-out, after at most the fixed send buffer of unread messages: the
// kernel's own buffer would take megabytes first, and the stuck stream would
// hold them and go on for as long.
TEST_F(LiveStreamTest, AClientThatNeverReadsIsClosedAfterTheSendBufferFills) {
  ASSERT_NO_FATAL_FAILURE(Open({.consumer_name = "logs_test",
                                .add = {},
                                .del = {},
                                .guard = recovery::Guard::kRecover,
                                .ping_period = 30s,
                                .write_timeout = 500ms},
                               /*reading=*/false));
  auto consumer = Consumer();
  ASSERT_TRUE(consumer);
  // 2 MiB of messages, well under what the kernel would buffer on its own.
  const std::string text(1024, 'x');
  int offered = 0;
  for (; offered < 2048 && LiveStreamsRunning() > 0; ++offered) {
    auto e = std::make_shared<types::LogEntry>();
    e->Message = text;
    if (consumer->Queue().Send(e, 2s) == util::ChannelStatus::kClosed) break;
  }
  for (int i = 0; i < 200 && LiveStreamsRunning() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LiveStreamsRunning(), 0) << offered << " messages offered";
  EXPECT_LT(offered, 2048);
}

}  // namespace
}  // namespace velmor::api
