// UDP: the simulator binds the converter's address and answers to the
// service's listening port, which has the same number.
//
// On one machine the service listens on that port number on all interfaces,
// so the simulator binds one exact address (say 127.0.0.2:P) with
// SO_REUSEADDR and SO_REUSEPORT: datagrams sent to 127.0.0.2:P then reach the
// simulator, being the better match, and everything else sent to P reaches
// the service. The service's own socket must allow the shared port too
// (it does so only when asked, see the help text), or whichever binds second
// fails.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

class UdpTransport final : public Transport {
 public:
  UdpTransport(const PortConfig& desc, std::shared_ptr<UdpPeer> learned)
      : addr_text_(desc.addr),
        peer_text_(desc.peer),
        datagram_limit_(desc.datagram_limit == 0 ? std::string_view::npos : desc.datagram_limit),
        learned_(std::move(learned)) {}
  ~UdpTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect) override {
    auto addr = ResolveV4(addr_text_);
    if (!addr) return std::unexpected(addr.error());
    ::inet_pton(AF_INET, "127.0.0.1", &peer_);
    if (!peer_text_.empty()) {
      auto peer = ResolveV4(peer_text_ + ":0");
      if (!peer) return std::unexpected(peer.error());
      peer_ = peer->sin_addr;
    }
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) return std::unexpected(Errno("socket"));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return std::unexpected(Errno(util::Sprintf("bind %s", FormatAddr(*addr))));
    }
    bound_ = LocalAddr(fd_.get());
    thread_ = std::thread([this, on_bytes = std::move(on_bytes)] { Loop(on_bytes); });
    return {};
  }

  // Sends in datagrams of at most datagram_limit_ bytes to the peer host, on
  // the port number this port is bound to.
  void Write(std::string_view bytes) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound_.sin_port;
    to.sin_addr = peer_;
    if (auto learned = learned_ ? learned_->Get() : std::nullopt; peer_text_.empty() && learned) {
      to.sin_addr.s_addr = *learned;
    }
    while (!bytes.empty()) {
      const auto chunk = bytes.substr(0, datagram_limit_);
      ::sendto(fd_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      bytes.remove_prefix(chunk.size());
    }
  }

  Result<void> Drop() override { return std::unexpected("a udp port has no connection to drop"); }

  void Stop() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    waker_.Wake();
    thread_.join();
    fd_.reset();
  }

  bool Connected() const override { return true; }
  std::string Describe() const override { return "udp " + FormatAddr(bound_); }

 private:
  void Loop(const OnBytes& on_bytes) {
    char buf[2048];
    while (!stop_) {
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[0].revents) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (learned_) learned_->Learn(from.sin_addr.s_addr);
      on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  std::string addr_text_, peer_text_;
  const std::size_t datagram_limit_;
  std::shared_ptr<UdpPeer> learned_;
  sockaddr_in bound_{};
  in_addr peer_{};  // the configured peer, or 127.0.0.1
  UniqueFd fd_;
  Waker waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Transport> MakeUdp(const PortConfig& desc, std::shared_ptr<UdpPeer> learned) {
  return std::make_unique<UdpTransport>(desc, std::move(learned));
}

}  // namespace velmor::sim
