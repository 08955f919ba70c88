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
#include <sys/socket.h>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

class UdpTransport final : public Transport {
 public:
  UdpTransport(EventLoop& loop, const PortConfig& desc, std::shared_ptr<UdpPeer> learned)
      : loop_(loop),
        addr_text_(desc.addr),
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
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return std::unexpected(Errno("socket"));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return std::unexpected(Errno(util::Sprintf("bind %s", FormatAddr(*addr))));
    }
    bound_ = LocalAddr(fd_.get());
    on_bytes_ = std::move(on_bytes);
    auto id = loop_.Watch(fd_.get(), EPOLLIN, [this](std::uint32_t) { Receive(); });
    if (!id) return std::unexpected(id.error());
    watch_ = *id;
    return {};
  }

  // Sends in datagrams of at most datagram_limit_ bytes to the peer host, on
  // the port number this port is bound to.
  void Write(std::string_view bytes) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound_.sin_port;
    to.sin_addr = peer_;
    if (learned_ && peer_text_.empty() && learned_->host_be)
      to.sin_addr.s_addr = *learned_->host_be;
    while (!bytes.empty()) {
      const auto chunk = bytes.substr(0, datagram_limit_);
      ::sendto(fd_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      bytes.remove_prefix(chunk.size());
    }
  }

  Result<void> Drop() override { return std::unexpected("a udp port has no connection to drop"); }

  void Stop() override {
    loop_.Unwatch(watch_);
    watch_ = 0;
    fd_.reset();
  }

  bool Connected() const override { return true; }
  std::string Describe() const override { return "udp " + Address(); }
  std::string Address() const override { return FormatAddr(bound_); }

 private:
  void Receive() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    if (learned_) learned_->host_be = from.sin_addr.s_addr;
    on_bytes_(std::string_view(buf, static_cast<std::size_t>(n)));
  }

  EventLoop& loop_;
  std::string addr_text_, peer_text_;
  const std::size_t datagram_limit_;
  std::shared_ptr<UdpPeer> learned_;
  sockaddr_in bound_{};
  in_addr peer_{};  // the configured peer, or 127.0.0.1
  UniqueFd fd_;
  EventLoop::WatchId watch_ = 0;
  OnBytes on_bytes_;
};

}  // namespace

std::unique_ptr<Transport> MakeUdp(EventLoop& loop, const PortConfig& desc,
                                   std::shared_ptr<UdpPeer> learned) {
  return std::make_unique<UdpTransport>(loop, desc, std::move(learned));
}

}  // namespace velmor::sim
