// Both TCP kinds: the simulator listening for the service ("tcp-server"
// circles connect to it) and the simulator connecting to the service
// ("tcp-client" circles listen for it).
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

constexpr int kReconnectMs = 500;
constexpr int kConnectTimeoutMs = 1000;

// The connection shared by the reader (which owns its life) and writers.
class Stream {
 public:
  void Set(UniqueFd fd) {
    std::lock_guard lock(mu_);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = std::move(fd);
  }
  void Close() {
    std::lock_guard lock(mu_);
    fd_.reset();
  }
  int fd() const {
    std::lock_guard lock(mu_);
    return fd_.get();
  }
  void Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    while (fd_ && !bytes.empty()) {
      const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // peer gone or not reading: the rest is lost
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  mutable std::mutex mu_;
  UniqueFd fd_;
};

// Reads what is there; false when the peer closed or failed.
bool ReadInto(int fd, const Transport::OnBytes& on_bytes) {
  char buf[512];
  const auto n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

// What both TCP directions share: one stream, one worker that owns it, and
// the flags that ask that worker to drop the connection or stop.
class TcpTransport : public Transport {
 public:
  void Write(std::string_view bytes) override { stream_.Write(bytes); }

  Result<void> Drop() override {
    drop_ = true;
    waker_.Wake();
    return {};
  }

  bool Connected() const override { return stream_.fd() >= 0; }

  Result<void> Power(bool on) override {
    std::lock_guard lock(power_mu_);
    if (!on) {
      Stop();
      return {};
    }
    if (Running()) return {};
    stop_ = false;
    drop_ = false;
    return Start(on_bytes_, on_connect_);
  }

 protected:
  // Kept by Start, so that Power can start the port again.
  void Remember(const OnBytes& on_bytes, const OnConnect& on_connect) {
    on_bytes_ = on_bytes;
    on_connect_ = on_connect;
  }
  bool Running() const { return thread_.joinable(); }
  template <typename Body>
  void StartWorker(Body body) {
    thread_ = std::thread(std::move(body));
  }
  // Ends the worker and closes the stream; false when it never started.
  bool StopWorker() {
    if (!thread_.joinable()) return false;
    stop_ = true;
    waker_.Wake();
    thread_.join();
    stream_.Close();
    return true;
  }

  Stream stream_;
  Waker waker_;
  std::atomic<bool> stop_{false}, drop_{false};

 private:
  std::thread thread_;
  std::mutex power_mu_;
  OnBytes on_bytes_;
  OnConnect on_connect_;
};

class TcpServerTransport final : public TcpTransport {
 public:
  explicit TcpServerTransport(std::string addr) : addr_text_(std::move(addr)) {}
  ~TcpServerTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect on_connect) override {
    Remember(on_bytes, on_connect);
    auto addr = ResolveV4(addr_text_);
    if (!addr) return std::unexpected(addr.error());
    auto fd = ListenTcp(*addr, 4);
    if (!fd) return std::unexpected(fd.error());
    listener_ = std::move(*fd);
    bound_ = LocalAddr(listener_.get());
    addr_text_ = FormatAddr(bound_);  // switched on again, it listens on the same port
    StartWorker([this, on_bytes = std::move(on_bytes), on_connect = std::move(on_connect)] {
      Loop(on_bytes, on_connect);
    });
    return {};
  }

  void Stop() override {
    if (StopWorker()) listener_.reset();
  }

  std::string Describe() const override { return "tcp-server " + FormatAddr(bound_); }

 private:
  // One worker accepts and reads: a new connection replaces the old one.
  void Loop(const OnBytes& on_bytes, const OnConnect& on_connect) {
    while (!stop_) {
      const int conn = stream_.fd();
      pollfd fds[3] = {{waker_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(fds, conn >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents) {
        waker_.Drain();
        if (drop_.exchange(false)) stream_.Close();
        continue;
      }
      if (fds[1].revents & POLLIN) {
        UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted) {
          stream_.Set(std::move(accepted));
          on_connect();
        }
        continue;
      }
      if (conn >= 0 && fds[2].revents && !ReadInto(conn, on_bytes)) stream_.Close();
    }
  }

  std::string addr_text_;
  sockaddr_in bound_{};
  UniqueFd listener_;
};

class TcpClientTransport final : public TcpTransport {
 public:
  explicit TcpClientTransport(std::string addr) : addr_text_(std::move(addr)) {}
  ~TcpClientTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect on_connect) override {
    Remember(on_bytes, on_connect);
    auto addr = ResolveV4(addr_text_);
    if (!addr) return std::unexpected(addr.error());
    target_ = *addr;
    StartWorker([this, on_bytes = std::move(on_bytes), on_connect = std::move(on_connect)] {
      Loop(on_bytes, on_connect);
    });
    return {};
  }

  void Stop() override { StopWorker(); }

  std::string Describe() const override { return "tcp-client " + FormatAddr(target_); }

 private:
  UniqueFd Connect() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0)
      return fd;
    if (errno != EINPROGRESS) return {};
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {fd.get(), POLLOUT, 0}};
    if (::poll(fds, 2, kConnectTimeoutMs) <= 0 || fds[0].revents) return {};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? std::move(fd) : UniqueFd();
  }

  // Connects, reads until the connection ends, waits a little, and again.
  void Loop(const OnBytes& on_bytes, const OnConnect& on_connect) {
    while (!stop_) {
      UniqueFd fd = Connect();
      if (stop_) return;
      if (!fd) {
        WaitWake(waker_, kReconnectMs);
        continue;
      }
      drop_ = false;
      stream_.Set(std::move(fd));
      on_connect();
      const int conn = stream_.fd();
      while (!stop_) {
        pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {conn, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
          waker_.Drain();
          if (drop_.exchange(false)) break;
          continue;
        }
        if (fds[1].revents && !ReadInto(conn, on_bytes)) break;
      }
      stream_.Close();
      if (!stop_) WaitWake(waker_, kReconnectMs);
    }
  }

  std::string addr_text_;
  sockaddr_in target_{};
};

}  // namespace

std::unique_ptr<Transport> MakeTcpServer(const std::string& addr) {
  return std::make_unique<TcpServerTransport>(addr);
}
std::unique_ptr<Transport> MakeTcpClient(const std::string& addr) {
  return std::make_unique<TcpClientTransport>(addr);
}

}  // namespace velmor::sim
