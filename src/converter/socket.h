#pragma once
// Plain POSIX sockets for the TCP and UDP transports: addresses, a stream with
// per-operation deadlines, and a TCP listener. Close wakes a waiting read,
// write or accept at once (through an eventfd), so a session never waits for a
// deadline to stop.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "converter/connection.h"
#include "verrors/verrors.h"

namespace velmor::converter::detail {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
};

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port" or ":port"; plain error on a missing port.
verrors::Result<HostPort> SplitHostPort(std::string_view addr);
// Resolves "host:port" for `socktype` (SOCK_STREAM or SOCK_DGRAM). IPv4
// results come first. An empty host gives the IPv4 wildcard, or with
// `listen` the IPv6 one, which the listeners open for IPv4 as well.
verrors::Result<SockAddr> Resolve(std::string_view addr, int socktype, bool listen = false);

// An open socket; the read and the write side may be used at once.
class SocketStream : public Stream {
 public:
  // Takes ownership of `fd` (non-blocking). A datagram socket reads one
  // datagram per Read, truncated to the buffer. `claim` is released when the
  // stream is closed.
  SocketStream(int fd, bool datagram, std::shared_ptr<void> claim = nullptr);
  ~SocketStream() override;

  IOResult Read(std::span<std::uint8_t> buffer) override;
  IOResult Write(std::span<const std::uint8_t> data) override;
  verrors::Error Close() override;
  bool HasDeadlines() const override { return true; }
  // A datagram socket then drops datagrams whose sender is not on `host`'s
  // address (the port is not compared). Call before the stream is shared; a
  // wildcard address accepts every sender.
  void AcceptOnlyFrom(const SockAddr& host);
  verrors::Error SetReadDeadline(Deadline d) override;
  verrors::Error SetWriteDeadline(Deadline d) override;
  bool WithHandles(const std::function<void(WaitHandles)>& use) const override;

 private:
  // Waits for `events` on the socket until `deadline`: 1 ready, 0 time-out,
  // -1 closed, -2 poll failed (errno set).
  int Wait(short events, Deadline deadline) const;

  mutable std::shared_mutex mu_;  // guards fd_: I/O shared, Close exclusive
  int fd_;
  const int wake_fd_;
  const bool datagram_;
  std::atomic<Deadline::rep> read_deadline_;
  std::atomic<Deadline::rep> write_deadline_;
  std::optional<SockAddr> source_;  // set only before the stream is shared
  std::shared_ptr<void> claim_;     // guarded by mu_
};

// Connects a TCP socket to `addr`, waiting at most `timeout`.
verrors::Result<std::shared_ptr<SocketStream>> DialTCP(const SockAddr& addr,
                                                       std::chrono::milliseconds timeout);
// A UDP socket connected to `addr` (it sends there from an ephemeral port).
verrors::Result<std::shared_ptr<SocketStream>> DialUDP(const SockAddr& addr);
// A UDP socket bound to `addr`. A port number is listened on by one stream
// of this process at a time. With SetUDPPortSharing(true) the socket sets
// address and port reuse, so that a peer on the same machine (a simulator)
// may bind the same port on a more specific address.
verrors::Result<std::shared_ptr<SocketStream>> ListenUDP(const SockAddr& addr);
// Off unless the environment holds VELMOR_UDP_SHARED_PORTS=1.
void SetUDPPortSharing(bool on);

class Listener {
 public:
  static verrors::Result<std::unique_ptr<Listener>> ListenTCP(const SockAddr& addr);
  ~Listener();

  // Waits for the next connection. After Close: nullptr and no error.
  verrors::Result<std::shared_ptr<SocketStream>> Accept();
  // Sleeps `pause`, waking early when the listener is closed.
  void PauseUnlessClosed(std::chrono::milliseconds pause);
  void Close();
  bool Closed() const;
  // The bound local address.
  std::string LocalAddr() const;

 private:
  explicit Listener(int fd);
  mutable std::shared_mutex mu_;  // guards fd_: Accept shared, Close exclusive
  int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace velmor::converter::detail
