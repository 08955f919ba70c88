// Both TCP kinds: the simulator listening for the service ("tcp-server"
// circles connect to it) and the simulator connecting to the service
// ("tcp-client" circles listen for it).
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

using std::chrono::milliseconds;
// The pause before dialling again after a failed attempt or a lost connection.
constexpr milliseconds kReconnect{500};
// A connect still pending after this long is abandoned and retried.
constexpr milliseconds kConnectTimeout{1000};

// What both TCP directions share: the one connection, watched for input.
class TcpTransport : public Transport {
 public:
  explicit TcpTransport(EventLoop& loop) : loop_(loop) {}

  // Loops until every byte is out or send fails; a partial send goes on with the rest, and with no
  // connection nothing is sent.
  void Write(std::string_view bytes) override {
    while (conn_ && !bytes.empty()) {
      const auto n = ::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // peer gone or not reading: the rest is lost
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool Connected() const override { return static_cast<bool>(conn_); }

  // Switching off stops the listener or the dialling as well; switching on restarts with the
  // callbacks saved by the first Start and does nothing while already running.
  Result<void> Power(bool on) override {
    if (!on) {
      Stop();
      return {};
    }
    if (running_) return {};
    return Start(on_bytes_, on_connect_);
  }

 protected:
  // Takes a fresh connection: the old one, if any, goes.
  void Adopt(UniqueFd fd) {
    // The previous connection is unwatched and closed first, so only one connection is ever
    // served.
    CloseConn();
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // When the loop cannot watch the descriptor, fd closes on return and on_connect_ is not
    // called.
    auto id = loop_.Watch(fd.get(), EPOLLIN, [this](std::uint32_t) { OnReadable(); });
    if (!id) return;
    conn_ = std::move(fd);
    conn_watch_ = *id;
    on_connect_();
  }
  void CloseConn() {
    // Unwatching before reset keeps the loop from watching a descriptor number the kernel may
    // reuse.
    loop_.Unwatch(conn_watch_);
    conn_watch_ = 0;
    conn_.reset();
  }
  // The connection ended, from either side.
  virtual void Lost() { CloseConn(); }

  EventLoop& loop_;
  OnBytes on_bytes_;
  OnConnect on_connect_;
  bool running_ = false;

 private:
  void OnReadable() {
    char buf[512];
    const auto n = ::read(conn_.get(), buf, sizeof buf);
    // An interrupted or spurious wakeup keeps the connection.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero is the end of the stream; any other error also ends the connection.
    if (n <= 0) return Lost();
    on_bytes_(std::string_view(buf, static_cast<std::size_t>(n)));
  }

  UniqueFd conn_;
  EventLoop::WatchId conn_watch_ = 0;
};

class TcpServerTransport final : public TcpTransport {
 public:
  TcpServerTransport(EventLoop& loop, std::string addr)
      : TcpTransport(loop), addr_text_(std::move(addr)) {}
  ~TcpServerTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect on_connect) override {
    on_bytes_ = std::move(on_bytes);
    on_connect_ = std::move(on_connect);
    auto addr = ResolveV4(addr_text_);
    if (!addr) return std::unexpected(addr.error());
    auto fd = ListenTcp(*addr, 4);
    if (!fd) return std::unexpected(fd.error());
    auto id = loop_.Watch(fd->get(), EPOLLIN, [this](std::uint32_t) { Accept(); });
    if (!id) return std::unexpected(id.error());
    listener_ = std::move(*fd);
    listener_watch_ = *id;
    // With port 0 in the config, LocalAddr yields the port the kernel chose, which Address then
    // reports.
    bound_ = LocalAddr(listener_.get());
    addr_text_ = FormatAddr(bound_);  // switched on again, it listens on the same port
    running_ = true;
    return {};
  }

  // Only the connection goes; the listener stays, so the service can connect again.
  Result<void> Drop() override {
    CloseConn();
    return {};
  }

  void Stop() override {
    CloseConn();
    loop_.Unwatch(listener_watch_);
    listener_watch_ = 0;
    listener_.reset();
    running_ = false;
  }

  std::string Describe() const override { return "tcp-server " + Address(); }
  std::string Address() const override { return FormatAddr(bound_); }

 private:
  // A new connection replaces the old one.
  void Accept() {
    // The accepted socket is non-blocking, so a read after a spurious wakeup returns EAGAIN
    // instead of stalling the loop.
    UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted) Adopt(std::move(accepted));
  }

  std::string addr_text_;
  sockaddr_in bound_{};
  UniqueFd listener_;
  EventLoop::WatchId listener_watch_ = 0;
};

// Connects, keeps the connection until it ends, waits a little, and again.
class TcpClientTransport final : public TcpTransport {
 public:
  TcpClientTransport(EventLoop& loop, std::string addr)
      : TcpTransport(loop), addr_text_(std::move(addr)) {}
  ~TcpClientTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect on_connect) override {
    on_bytes_ = std::move(on_bytes);
    on_connect_ = std::move(on_connect);
    auto addr = ResolveV4(addr_text_);
    if (!addr) return std::unexpected(addr.error());
    target_ = *addr;
    running_ = true;
    // Start succeeds even when the service is unreachable; the client then keeps retrying every
    // kReconnect.
    Dial();
    return {};
  }

  Result<void> Drop() override {
    // Lost closes the connection and schedules a reconnect, so the client dials again after
    // kReconnect.
    if (Connected()) Lost();
    return {};
  }

  void Stop() override {
    AbandonDial();
    CloseConn();
    loop_.Cancel(retry_);
    running_ = false;
  }

  std::string Describe() const override { return "tcp-client " + Address(); }
  std::string Address() const override { return FormatAddr(target_); }

 private:
  void Lost() override {
    CloseConn();
    Retry();
  }

  void Retry() {
    // Cancelling first keeps at most one retry timer pending.
    loop_.Cancel(retry_);
    retry_ = loop_.After(kReconnect, [this] {
      // The timer has fired, so its handle is cleared before Stop or Retry could cancel it.
      retry_ = {};
      Dial();
    });
  }

  void Dial() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Retry();
    // A non-blocking connect to a local address can succeed at once.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0)
      return Adopt(std::move(fd));
    // EINPROGRESS is the normal answer for a non-blocking connect; any other errno counts as a
    // failed attempt.
    if (errno != EINPROGRESS) return Retry();
    auto id = loop_.Watch(fd.get(), EPOLLOUT, [this](std::uint32_t) { Dialled(); });
    if (!id) return Retry();
    dialling_ = std::move(fd);
    dial_watch_ = *id;
    // The timeout and Dialled race, and whichever comes first ends the attempt through
    // AbandonDial, which cancels the other.
    dial_timeout_ = loop_.After(kConnectTimeout, [this] {
      dial_timeout_ = {};
      AbandonDial();
      Retry();
    });
  }

  void Dialled() {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(dialling_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    // Released first so that AbandonDial, which resets dialling_, does not close the socket about
    // to be adopted.
    UniqueFd fd(dialling_.release());
    AbandonDial();
    if (err == 0) return Adopt(std::move(fd));
    Retry();
  }

  void AbandonDial() {
    // Clears the watch, the timeout and the half-open socket together, so no callback from the old
    // attempt can run on a new one.
    loop_.Unwatch(dial_watch_);
    dial_watch_ = 0;
    loop_.Cancel(dial_timeout_);
    dialling_.reset();
  }

  std::string addr_text_;
  sockaddr_in target_{};
  UniqueFd dialling_;
  EventLoop::WatchId dial_watch_ = 0;
  EventLoop::Timer dial_timeout_, retry_;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpServer(EventLoop& loop, const std::string& addr) {
  return std::make_unique<TcpServerTransport>(loop, addr);
}
std::unique_ptr<Transport> MakeTcpClient(EventLoop& loop, const std::string& addr) {
  return std::make_unique<TcpClientTransport>(loop, addr);
}

}  // namespace velmor::sim
