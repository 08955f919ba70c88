#include "api/live_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "api/io_pool.h"
#include "util/json.h"

namespace velmor::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Client messages are read only to be discarded.
constexpr std::size_t kMaxClientMessage = 64 * 1024;

std::atomic<int> g_running{0};

// All socket work runs on the shared I/O threads, in the stream's strand (its
// "I/O worker"); the writer worker only hands messages over to it and waits
// for their completion.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(LiveStreamKind kind)
      : kind_(std::move(kind)),
        strand_(asio::make_strand(SharedIO())),
        ws_(strand_),
        ping_timer_(strand_),
        write_timer_(strand_) {
    consumer_ = std::make_shared<types::Consumer>(kind_.consumer_name, 0);
  }
  // The last handler or worker that held the stream is done.
  ~Stream() {
    if (started_) --g_running;
  }

  verrors::Error Accept(int fd, const beast::http::request<beast::http::empty_body>& upgrade) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    addr.ss_family == AF_INET6;
    beast::error_code ec;
    ws_.next_layer().assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return verrors::Error::Plain(ec.message());
    }
    ws_.next_layer().set_option(asio::socket_base::send_buffer_size(kind_.send_buffer), ec);
    if (ec) return verrors::Error::Plain(ec.message());
    ws_.read_message_max(kMaxClientMessage);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "velmorapi"); }));
    ws_.accept(upgrade, ec);
    if (ec) return verrors::Error::Plain(ec.message());
    ws_.text(true);
    return {};
  }

  void Start() {
    started_ = true;
    ++g_running;
    kind_.add(consumer_);
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
      self->Read();
      self->SchedulePing();
    });
    recovery::Go(kind_.guard, "ws-writer", [self] {
      self->Feed();
      self->End();
    });
  }

 private:
  void Read() {
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail();
      self->read_buf_.clear();
      self->Read();
    });
  }

  void SchedulePing() {
    ping_timer_.expires_after(kind_.ping_period);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->writing_) return self->SchedulePing();  // a message is on its way: that shows life
      self->writing_ = true;
      self->ArmWriteTimer();
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        self->writing_ = false;
        self->write_timer_.cancel();
        if (ec) return self->Fail();
        // A message that came during the ping was parked for it.
        self->RunWaiting();
        self->SchedulePing();
      });
    });
  }

  void ArmWriteTimer() {
    write_timer_.expires_after(kind_.write_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Fail();  // the client stopped reading
    });
  }

  // Writer: every item of the queue as one text message, in order.
  void Feed() {
    while (auto item = consumer_->Queue().Receive()) {
      if (!*item) continue;
      auto text = std::make_shared<std::string>(
          (*item)->JSON().dump(-1, ' ', false, util::Json::error_handler_t::replace) + "\n");
      auto done = std::make_shared<std::promise<bool>>();
      auto result = done->get_future();
      asio::post(strand_, [self = shared_from_this(), text, done] {
        if (self->closed_ || self->writing_) {
          // A ping is in flight: wait for it without blocking the I/O worker.
          if (self->closed_) return done->set_value(false);
          return self->QueueWrite(text, done);
        }
        self->Write(text, done);
      });
      // The I/O worker answers within the write time-out unless it is gone.
      if (result.wait_for(kind_.write_timeout + std::chrono::seconds(1)) !=
              std::future_status::ready ||
          !result.get()) {
        return;
      }
    }
  }

  void QueueWrite(std::shared_ptr<std::string> text, std::shared_ptr<std::promise<bool>> done) {
    waiting_ = {std::move(text), std::move(done)};
  }

  void Write(const std::shared_ptr<std::string>& text,
             const std::shared_ptr<std::promise<bool>>& done) {
    writing_ = true;
    ArmWriteTimer();
    ws_.async_write(asio::buffer(*text),
                    [self = shared_from_this(), text, done](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->write_timer_.cancel();
                      done->set_value(!ec);
                      if (ec) return self->Fail();
                      self->RunWaiting();
                    });
  }

  void RunWaiting() {
    if (!waiting_.text) return;
    auto w = std::move(waiting_);
    waiting_ = {};
    if (closed_) return w.done->set_value(false);
    Write(w.text, w.done);
  }

  // On the I/O worker: closes the socket, which fails every pending operation.
  void CloseOnIO() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    ping_timer_.cancel();
    write_timer_.cancel();
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    if (waiting_.done) waiting_.done->set_value(false);
    waiting_ = {};
  }

  void Fail() {
    CloseOnIO();
    End();
  }

  // Ending the stream, once: off the bus, connection closed, queue closed.
  void End() {
    if (ended_.exchange(true)) return;
    kind_.del(consumer_);
    asio::post(strand_, [self = shared_from_this()] { self->CloseOnIO(); });
    consumer_->Queue().Close();
  }

  struct Waiting {
    std::shared_ptr<std::string> text;
    std::shared_ptr<std::promise<bool>> done;
  };

  LiveStreamKind kind_;
  std::shared_ptr<types::Consumer> consumer_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer ping_timer_;
  asio::steady_timer write_timer_;
  beast::flat_buffer read_buf_;
  // Touched only on the I/O worker.
  bool closed_ = false;
  bool writing_ = false;
  Waiting waiting_;
  std::atomic<bool> ended_{false};
  bool started_ = false;
};

}  // namespace

verrors::Error StartLiveStream(int fd, const beast::http::request<beast::http::empty_body>& upgrade,
                               LiveStreamKind kind) {
  auto stream = std::make_shared<Stream>(std::move(kind));
  if (auto err = stream->Accept(fd, upgrade)) return err;
  stream->Start();
  return {};
}

int LiveStreamsRunning() { return g_running.load(); }

}  // namespace velmor::api
