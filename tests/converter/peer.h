#pragma once
// Small in-process converters for tests: a TCP listener or client and a UDP
// socket on loopback that read frames (text up to CR) and write raw bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace velmor::converter::testing {

using namespace std::chrono_literals;

// A socket fd that reads frames up to CR with a time-out.
class FrameSocket {
 public:
  FrameSocket() = default;
  explicit FrameSocket(int fd) : fd_(fd) {}
  FrameSocket(FrameSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  FrameSocket& operator=(FrameSocket&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }
  ~FrameSocket() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // The next text up to and including CR, or nothing after `timeout`.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto cr = buf_.find('\r'); cr != std::string::npos) {
        std::string frame = buf_.substr(0, cr + 1);
        buf_.erase(0, cr + 1);
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[512];
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);  // sockets and terminals alike
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  bool Write(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

inline sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP port number that was free a moment ago.
inline int FreeTCPPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int port = BoundPort(fd);
  ::close(fd);
  return port;
}

// A converter that is a TCP server ("tcp-server" circles connect to it).
class TCPPeer {
 public:
  TCPPeer() : listen_fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    port_ = BoundPort(listen_fd_);
  }
  ~TCPPeer() { ::close(listen_fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Takes the session's connection.
  bool Accept(std::chrono::milliseconds timeout = 3000ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    conn = FrameSocket(::accept(listen_fd_, nullptr, nullptr));
    return conn.fd() >= 0;
  }
  FrameSocket conn;

 private:
  int listen_fd_;
  int port_ = 0;
};

// A converter that connects to the session ("tcp-client" circles).
inline FrameSocket DialTCP(int port, std::chrono::milliseconds patience = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return FrameSocket(fd);
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return FrameSocket();
    ::usleep(10'000);
  }
}

}  // namespace velmor::converter::testing
