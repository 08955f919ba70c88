/*
 * Wraps POSIX sockets for the converter links: it parses and resolves "host:port" text, dials TCP
 * and UDP, listens on UDP with a process-wide claim on each port, and accepts TCP connections.
 * SocketStream pairs a non-blocking socket with an eventfd wake descriptor, and every wait polls
 * both, so Close can cut short a Read, Write or Accept blocked on another thread. Reads and writes
 * hold the shared side of mu_ while Close takes the unique side only after waking them. Deadlines
 * are absolute steady-clock points kept as atomic tick counts.
 */
#include "converter/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "util/format.h"

namespace velmor::converter::detail {
namespace {

using verrors::Error;
using Clock = std::chrono::steady_clock;

// Joins the failing operation with the system's message for `err`, as in "connect: " followed by
// that text.
Error SysError(std::string_view op, int err) {
  return Error::Errorf("%s: %s", op, std::strerror(err));
}

// Turns an absolute deadline into the relative timeout ppoll takes. kNoDeadline gives null, which
// means no limit. A deadline already past becomes zero, so ppoll only checks. For example, 1.5 s
// left gives tv_sec 1 and tv_nsec 500000000.
timespec* Remaining(Deadline deadline, timespec& ts) {
  if (deadline == kNoDeadline) return nullptr;
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  return &ts;
}

bool IsWildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  }
  return false;
}

// The IPv4 address of `a`, also when a dual-stack socket reports it as an
// IPv4-mapped IPv6 address.
std::optional<in_addr_t> V4Of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      in_addr_t v4;
      std::memcpy(&v4, &in6.s6_addr[12], sizeof v4);
      return v4;
    }
  }
  return std::nullopt;
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  const auto a4 = V4Of(a), b4 = V4Of(b);
  if (a4 || b4) return a4 == b4;
  if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6) {
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr);
  }
  return false;
}

// The port in host byte order, or 0 for a family other than IPv4 or IPv6.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Every socket made here is non-blocking and close-on-exec; all waiting goes through poll or
// ppoll.
int NewSocket(int family, int type) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// A socket for listening on `addr`. The IPv6 wildcard takes IPv4 as well,
// and stands back for the IPv4 one on a host without IPv6.
int NewListenSocket(SockAddr& addr, int type) {
  int fd = NewSocket(addr.storage.ss_family, type);
  if (fd < 0 && errno == EAFNOSUPPORT && addr.storage.ss_family == AF_INET6 &&
      IsWildcard(addr.storage)) {
    const int port = PortOf(addr.storage);
    addr = SockAddr{};
    auto& in = reinterpret_cast<sockaddr_in&>(addr.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.len = sizeof in;
    fd = NewSocket(AF_INET, type);
  }
  // Clearing IPV6_V6ONLY lets a :: socket take IPv4 traffic as mapped addresses, which V4Of then
  // unwraps.
  if (fd >= 0 && addr.storage.ss_family == AF_INET6) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  return fd;
}

// UDP port numbers listened on by streams of this process.
struct UDPPortClaim {
  // Shared by all streams of the process under `mu`. A claim lives as long as a stream's claim_
  // pointer and erases its port when that pointer lets go of it, for instance in
  // SocketStream::Close.
  static inline std::mutex mu;
  static inline std::set<int> ports;
  explicit UDPPortClaim(int p) : port(p) {}
  ~UDPPortClaim() {
    std::lock_guard lock(mu);
    ports.erase(port);
  }
  const int port;
};

// -1: not read from the environment yet.
std::atomic<int> udp_port_sharing{-1};

// Reads the environment once: the first caller stores 1 only for the exact text "1", else 0. The
// compare-exchange keeps a value set meanwhile by SetUDPPortSharing, and the reload returns
// whichever value won.
bool UDPPortSharing() {
  int on = udp_port_sharing.load();
  if (on < 0) {
    const char* env = std::getenv("VELMOR_UDP_SHARED_PORTS");
    int unread = -1;
    udp_port_sharing.compare_exchange_strong(
        unread, env != nullptr && std::string_view(env) == "1" ? 1 : 0);
    on = udp_port_sharing.load();
  }
  return on == 1;
}

// Adds one to the eventfd counter, making it readable. Nothing in this file reads it back, so once
// woken it stays readable and every later wait on it returns at once.
void Wake(int wake_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

}  // namespace

// Formats "host:port", with IPv6 hosts in brackets such as "[::1]:502"; an unknown family gives
// "?".
std::string SockAddr::String() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return util::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return util::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// Splits at the last colon, and a host that holds colons needs brackets. "[::1]:80" gives "::1"
// and "80"; ":502" gives an empty host; "fe80::1:80" fails with too many colons; "host" fails for
// a missing port; "host:" gives an empty port.
verrors::Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::Errorf("address %s: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']'))
      return std::unexpected(Error::Errorf("address %s: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(Error::Errorf("address %s: too many colons in address", addr));
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

verrors::Result<SockAddr> Resolve(std::string_view addr, int socktype, bool listen) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = hp->host.empty() ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  const std::string host = !hp->host.empty() ? hp->host : listen ? "::" : "0.0.0.0";
  const int rc =
      ::getaddrinfo(host.c_str(), hp->port.empty() ? "0" : hp->port.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(Error::Errorf("lookup %s: %s", addr, ::gai_strerror(rc)));
  // Takes the first IPv4 result if there is one, else the first result of any family.
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  SockAddr out;
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  ::freeaddrinfo(list);
  return out;
}

// Deadlines start as kNoDeadline. Each Read or Write loads its deadline once at the start, so a
// new deadline applies from the next call. `claim` keeps a UDP port reserved until Close.
SocketStream::SocketStream(int fd, bool datagram, std::shared_ptr<void> claim)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      datagram_(datagram),
      read_deadline_(kNoDeadline.time_since_epoch().count()),
      write_deadline_(kNoDeadline.time_since_epoch().count()),
      claim_(std::move(claim)) {}

SocketStream::~SocketStream() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

verrors::Error SocketStream::SetReadDeadline(Deadline d) {
  read_deadline_.store(d.time_since_epoch().count());
  return {};
}

verrors::Error SocketStream::SetWriteDeadline(Deadline d) {
  write_deadline_.store(d.time_since_epoch().count());
  return {};
}

// Runs `use` under the shared lock, so Close cannot close either descriptor meanwhile; false once
// the stream is closed.
bool SocketStream::WithHandles(const std::function<void(WaitHandles)>& use) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return false;
  use({fd_, wake_fd_});
  return true;
}

// Only datagram streams filter, and a wildcard host leaves every sender accepted. The match is by
// host alone (SameHost), not by port.
void SocketStream::AcceptOnlyFrom(const SockAddr& host) {
  if (datagram_ && !IsWildcard(host.storage)) source_ = host;
}

// Returns 1 when the socket is ready (also on error or hang-up), 0 at the deadline, -1 when the
// wake descriptor fired, and -2 when ppoll failed with errno set. The wake is checked first, so it
// wins over pending data. EINTR retries with the remaining time computed again.
int SocketStream::Wait(short events, Deadline deadline) const {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts;
    const int n = ::ppoll(fds, 2, Remaining(deadline, ts), nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (n == 0) return 0;
    if (fds[1].revents) return -1;
    return 1;
  }
}

// A Read waiting here holds the shared lock. Close's wake makes it return "use of closed network
// connection", which releases the lock for Close.
IOResult SocketStream::Read(std::span<std::uint8_t> buffer) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {0, Error::Plain("use of closed network connection")};
  const Deadline deadline{Deadline::duration(read_deadline_.load())};
  for (;;) {
    switch (Wait(POLLIN, deadline)) {
      case 0:
        return {0, Error::Plain("i/o timeout"), true};
      case -1:
        return {0, Error::Plain("use of closed network connection")};
      case -2:
        return {0, SysError("poll", errno)};
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT keeps a readiness that turned out to be false from blocking: it gives EAGAIN,
    // and the loop polls again.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    // Anyone can send to a UDP port; only the converter's host may answer.
    if (n >= 0 && source_ && !SameHost(from, source_->storage)) continue;
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    // An empty datagram is a valid zero-byte read on UDP; on TCP zero bytes means the peer closed.
    if (n == 0) {
      if (datagram_) return {0, {}};
      return {0, Error::Plain("EOF")};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, SysError("read", errno)};
  }
}

// On TCP it loops until every byte is sent, polling for room when the socket buffer is full. On
// error or time-out it returns the count sent so far, so the caller knows how much went out.
IOResult SocketStream::Write(std::span<const std::uint8_t> data) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {0, Error::Plain("use of closed network connection")};
  const Deadline deadline{Deadline::duration(write_deadline_.load())};
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (datagram_) break;  // one datagram per write
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, SysError("write", errno)};
    switch (Wait(POLLOUT, deadline)) {
      case 0:
        return {done, Error::Plain("i/o timeout"), true};
      case -1:
        return {done, Error::Plain("use of closed network connection")};
      case -2:
        return {done, SysError("poll", errno)};
    }
  }
  return {done, {}};
}

// Wakes before taking the unique lock, since waiters in Read, Write or Accept hold the shared lock
// until the wake makes them return. A second Close finds fd_ at -1 and returns no error. Resetting
// claim_ frees a UDP port for another listener.
verrors::Error SocketStream::Close() {
  Wake(wake_fd_);
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  claim_.reset();
  if (rc != 0) return SysError("close", errno);
  return {};
}

verrors::Result<std::shared_ptr<SocketStream>> DialTCP(const SockAddr& addr,
                                                       std::chrono::milliseconds timeout) {
  const int fd = NewSocket(addr.storage.ss_family, SOCK_STREAM);
  if (fd < 0) return std::unexpected(SysError("socket", errno));
  // The stream owns fd from here, so every early return closes it through the destructor.
  auto stream = std::make_shared<SocketStream>(fd, false);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(SysError("connect", errno));
    pollfd p{fd, POLLOUT, 0};
    // poll takes an int of milliseconds; negative would wait for ever.
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 3'600'000);
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(wait));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(Error::Plain("connect: i/o timeout"));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (n < 0) soerr = errno;
    if (soerr != 0) return std::unexpected(SysError("connect", soerr));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

verrors::Result<std::shared_ptr<SocketStream>> DialUDP(const SockAddr& addr) {
  const int fd = NewSocket(addr.storage.ss_family, SOCK_DGRAM);
  if (fd < 0) return std::unexpected(SysError("socket", errno));
  auto stream = std::make_shared<SocketStream>(fd, true);
  // A connected UDP socket needs no address per send, and the kernel hands it only datagrams from
  // that peer.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    return std::unexpected(SysError("connect", errno));
  }
  return stream;
}

// Overrides the environment value, whether it is called before or after the first read of it.
void SetUDPPortSharing(bool on) { udp_port_sharing = on ? 1 : 0; }

verrors::Result<std::shared_ptr<SocketStream>> ListenUDP(const SockAddr& requested) {
  SockAddr addr = requested;
  // Two listeners on one port would each get a share of the replies.
  std::shared_ptr<void> claim;
  // Port 0 lets the kernel choose and is never claimed. If a later step fails, the claim is
  // released with the local pointer or the stream, so the port is free again.
  if (const int port = PortOf(addr.storage); port != 0) {
    std::lock_guard lock(UDPPortClaim::mu);
    if (!UDPPortClaim::ports.insert(port).second) {
      return std::unexpected(
          Error::Errorf("port %d is already listened on by another circle", port));
    }
    claim = std::make_shared<UDPPortClaim>(port);
  }
  const int fd = NewListenSocket(addr, SOCK_DGRAM);
  if (fd < 0) return std::unexpected(SysError("socket", errno));
  auto stream = std::make_shared<SocketStream>(fd, true, std::move(claim));
  // Sharing lets other sockets bind the same port, but the claim above still refuses a second
  // listener on it within this process.
  if (UDPPortSharing()) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    return std::unexpected(SysError("bind", errno));
  }
  return stream;
}

Listener::Listener(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

verrors::Result<std::unique_ptr<Listener>> Listener::ListenTCP(const SockAddr& requested) {
  SockAddr addr = requested;
  const int fd = NewListenSocket(addr, SOCK_STREAM);
  if (fd < 0) return std::unexpected(SysError("socket", errno));
  std::unique_ptr<Listener> l(new Listener(fd));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    return std::unexpected(SysError("bind", errno));
  }
  if (::listen(fd, 16) != 0) return std::unexpected(SysError("listen", errno));
  return l;
}

// Blocks without a deadline. Close, or a listener already closed, yields a null stream with no
// error rather than a failure. A connection dropped before accept (ECONNABORTED) and a false
// readiness are retried.
verrors::Result<std::shared_ptr<SocketStream>> Listener::Accept() {
  std::shared_lock lock(mu_);
  for (;;) {
    if (fd_ < 0) return nullptr;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::ppoll(fds, 2, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("poll", errno));
    }
    if (fds[1].revents) return nullptr;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      return std::unexpected(SysError("accept", errno));
    }
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_shared<SocketStream>(conn, false);
  }
}

// Sleeps up to `pause`, cut short by Close; after Close the wake descriptor stays readable, so it
// returns at once.
void Listener::PauseUnlessClosed(std::chrono::milliseconds pause) {
  pollfd p{wake_fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(pause.count()));
  } while (n < 0 && errno == EINTR);
}

void Listener::Close() {
  // Set before the wake, so a caller that sees Accept return null already finds Closed() true.
  closed_ = true;
  Wake(wake_fd_);
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::Closed() const { return closed_; }

// Reports the bound address, including the port the kernel picked for port 0, and "?" once closed
// or if getsockname fails.
std::string Listener::LocalAddr() const {
  std::shared_lock lock(mu_);
  SockAddr a;
  a.len = sizeof a.storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
    return "?";
  return a.String();
}

}  // namespace velmor::converter::detail
