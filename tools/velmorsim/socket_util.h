#pragma once
// Small POSIX helpers shared by the transports and the control server.
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "velmorsim/device.h"

namespace velmor::sim {

// Closes the descriptor it owns.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "host:port" to an IPv4 address; the host may be a name, the port a number.
Result<sockaddr_in> ResolveV4(std::string_view host_port);
std::string FormatAddr(const sockaddr_in& addr);
// The local address a socket is bound to.
sockaddr_in LocalAddr(int fd);
std::string Errno(std::string_view what);

// Binds and listens on a TCP address with SO_REUSEADDR.
Result<UniqueFd> ListenTcp(const sockaddr_in& addr, int backlog);

}  // namespace velmor::sim
