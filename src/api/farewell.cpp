/*
 * Sends a connection's last answer asynchronously on the shared I/O context. Farewell wraps the
 * socket in a Goodbye, which only the shared_ptr copies captured by pending handlers keep alive.
 * The steps run in order: wait `delay`, write under a deadline, shut down sending, drain reads
 * until error, cap or linger timeout, then close. Finish runs at the end or from the destructor,
 * and its flag lets `done` run once.
 */
#include "api/farewell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "api/io_pool.h"

namespace velmor::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How long the drain keeps reading after our side is shut down before closing.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Caps the bytes drained (4 << 20 = 4194304), so a client that keeps sending stops the drain
// before the linger ends.
constexpr std::size_t kMaxDrain = 4 << 20;

// Every handler runs on the connection's strand, so the timer that cuts a
// step short and the step itself never touch the socket at once.
class Goodbye : public std::enable_shared_from_this<Goodbye> {
 public:
  Goodbye(std::string bytes, std::function<void()> done)
      : strand_(asio::make_strand(SharedIO())),
        socket_(strand_),
        timer_(strand_),
        bytes_(std::move(bytes)),
        done_(std::move(done)) {}
  ~Goodbye() { Finish(); }

  bool Adopt(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // If getsockname fails, the socket is taken as IPv4.
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    addr.ss_family == AF_INET6;
    error_code ec;
    socket_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    return !ec;
  }

  void Start(std::chrono::steady_clock::duration delay,
             std::chrono::steady_clock::duration write_timeout) {
    timer_.expires_after(delay);
    // The handler ignores its error code, so even a cancelled wait goes on to Write.
    timer_.async_wait(
        [self = shared_from_this(), write_timeout](error_code) { self->Write(write_timeout); });
  }

 private:
  void Write(std::chrono::steady_clock::duration write_timeout) {
    // The same timer is the write deadline: if it fires first, Finish closes the socket and the
    // write ends with an error.
    CloseWhenDue(write_timeout);
    asio::async_write(socket_, asio::buffer(bytes_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        // The cancelled wait sees an error code and skips Finish.
                        self->timer_.cancel();
                        if (ec) return self->Finish();
                        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
                        // The timer is re-armed, now bounding the drain.
                        self->CloseWhenDue(kLinger);
                        self->Drain();
                      });
  }

  void CloseWhenDue(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish();
    });
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              // With full 16384-byte reads, 256 reads give exactly 4194304, which
                              // is not above kMaxDrain, so a 257th read ends the drain.
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrain) {
                                self->timer_.cancel();
                                return self->Finish();
                              }
                              self->Drain();
                            });
  }

  void Finish() {
    // Finish is reached from the timer, the write, the read and the destructor; the flag makes
    // closing and `done` happen once.
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    socket_.close(ignored);
    if (done_) done_();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string bytes_;
  std::function<void()> done_;
  std::array<char, 16384> buf_{};
  std::size_t drained_ = 0;
  bool finished_ = false;
};

}  // namespace

void Farewell(int fd, std::string bytes, std::chrono::steady_clock::duration delay,
              std::chrono::steady_clock::duration write_timeout, std::function<void()> done) {
  // make_shared is needed because every handler captures shared_from_this.
  auto goodbye = std::make_shared<Goodbye>(std::move(bytes), std::move(done));
  if (!goodbye->Adopt(fd)) {
    ::close(fd);
    return;  // the destructor runs `done`
  }
  goodbye->Start(delay, write_timeout);
}

}  // namespace velmor::api
