/*
 * Thin wrappers over POSIX sockets that return Result errors built from errno text. UniqueFd owns
 * one descriptor and closes it on reset or destruction, so any early return in ListenTcp also
 * closes the socket. ResolveV4 parses host:port into an IPv4 address, FormatAddr turns one back
 * into text, and ListenTcp chains socket, SO_REUSEADDR, bind and listen.
 */
#include "velmorsim/socket_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/format.h"

namespace velmor::sim {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // A self-move does nothing; otherwise the current descriptor is closed and o's is taken, which
  // leaves o at -1.
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the held descriptor before taking the new one, so reset() with no argument only closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Errno(std::string_view what) {
  // Reads errno when called, so it belongs right after the failing call.
  return util::Sprintf("%s: %s", what, std::strerror(errno));
}

Result<sockaddr_in> ResolveV4(std::string_view host_port) {
  // The last colon splits host from port; an empty host such as ":4100" binds to every interface.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(util::Sprintf("%q: expected host:port", host_port));
  const std::string host(host_port.substr(0, colon));
  const auto port_text = host_port.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits within 0..65535, so "x:80a" and "x:70000" both fail.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(util::Sprintf("%q: bad port number", host_port));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
  }
  // Dotted addresses are used as they are; anything else goes through getaddrinfo, which takes the
  // first IPv4 result.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return std::unexpected(util::Sprintf("%q: unknown host", host_port));
  }
  addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return addr;
}

std::string FormatAddr(const sockaddr_in& addr) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  return util::Sprintf("%s:%d", buf, ntohs(addr.sin_port));
}

sockaddr_in LocalAddr(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr;
}

Result<UniqueFd> ListenTcp(const sockaddr_in& addr, int backlog) {
  // Every failing return below destroys fd, which closes the socket.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Errno("socket"));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(Errno(util::Sprintf("bind %s", FormatAddr(addr))));
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(Errno("listen"));
  return fd;
}

}  // namespace velmor::sim
