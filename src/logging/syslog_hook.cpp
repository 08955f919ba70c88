/*
 * Adds a syslog sink to a logger. SyslogEnable builds a SyslogWriter, connects it once, and only
 * then installs a SyslogHook. Each entry the hook fires on is formatted and passed to Write, which
 * frames it with severity, time, program name and pid. Write sends over the held socket and
 * reconnects once on failure, but no more than once per pause. One mutex in the writer serialises
 * sending and reconnecting.
 */
#include "logging/syslog_hook.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "logging/registry.h"
#include "util/format.h"

namespace velmor::logging {
namespace {

// A function-local static keeps the name valid whichever static is initialised first.
std::string& ProgramNameSlot() {
  static std::string name = "velmorapi";
  return name;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Bounds that keep a dead syslog server from stalling everyone who logs: the
// sink runs under the main logger's lock.
constexpr int kConnectTimeoutMs = 2000;
constexpr timeval kSendTimeout{1, 0};
constexpr auto kReconnectPause = std::chrono::seconds(10);

// Connects with a time-out; the socket stays blocking with a send time-out.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int& err) {
  // The socket is made non-blocking only while connecting, so poll can bound the wait. The saved
  // flags are restored afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, kConnectTimeoutMs);
    // poll returning 0 means the 2 s limit passed with no result.
    if (rc == 0) {
      err = ETIMEDOUT;
      return false;
    }
    socklen_t elen = sizeof err;
    // After POLLOUT, SO_ERROR tells whether the connection succeeded; a non-zero value is returned
    // in err.
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
      if (rc < 0) err = errno;
      return false;
    }
    rc = 0;
  } else if (rc != 0) {
    err = errno;
    return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  return true;
}

// One connection to a syslog daemon, reconnected once when a write fails, and
// at most once every few seconds while the daemon stays away.
class SyslogWriter {
 public:
  // An empty network means the local Unix socket. Otherwise it is "udp" or "tcp" with address
  // "host:port".
  SyslogWriter(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}
  ~SyslogWriter() { Disconnect(); }

  verrors::Error Connect() {
    std::lock_guard lock(mu_);
    return ConnectLocked();
  }

  // Tries the open socket first. On failure it closes the socket and makes one reconnect and
  // resend, unless the last attempt was under 10 s ago. last_attempt_ starts at the clock's epoch,
  // so the first failure reconnects at once. A failure at t=0 and another at t=4 s gives "not
  // reachable" without dialling.
  verrors::Error Write(int severity, const std::string& line) {
    std::lock_guard lock(mu_);
    const std::string msg = Frame(severity, line);
    if (fd_ >= 0 && Send(msg)) return {};
    Disconnect();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_attempt_ < kReconnectPause)
      return verrors::Error::Plain("syslog is not reachable");
    last_attempt_ = now;
    if (auto err = ConnectLocked()) return err;
    if (!Send(msg)) return verrors::Error::Errorf("syslog write failed: %s", ErrnoText(errno));
    return {};
  }

 private:
  // Local lines use the short time stamp, remote ones RFC 3339 and the host name.
  std::string Frame(int severity, std::string line) const {
    // Adds a newline if missing, so stream receivers see each message end.
    if (line.empty() || line.back() != '\n') line += '\n';
    const int pid = static_cast<int>(::getpid());
    if (network_.empty()) {
      char stamp[32];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
      return util::Sprintf("<%d>%s %s[%d]: %s", severity, stamp, ProgramName(), pid, line);
    }
    // size - 1 leaves the last byte zero even if the name is truncated.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    return util::Sprintf("<%d>%s %s %s[%d]: %s", severity, util::Time::Now().FormatSeconds(), host,
                         ProgramName(), pid, line);
  }

  bool Send(const std::string& msg) {
    const char* p = msg.data();
    std::size_t left = msg.size();
    while (left > 0) {
      const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A datagram is sent whole or not at all, so one successful send finishes it.
      if (stream_) {
        p += n;
        left -= static_cast<std::size_t>(n);
      } else {
        left = 0;
      }
    }
    return true;
  }

  verrors::Error ConnectLocked() {
    if (network_.empty()) return ConnectLocal();
    // rfind splits at the last colon. "[::1]:514" gives host "[::1]", trimmed below to "::1", and
    // port "514".
    const auto colon = address_.rfind(':');
    if (colon == std::string::npos) {
      return verrors::Error::Errorf("dial %s %s: missing port in address", network_, address_);
    }
    std::string host = address_.substr(0, colon);
    const std::string port = address_.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = network_ == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    // With an empty host, a null node makes getaddrinfo return loopback addresses.
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
      return verrors::Error::Errorf("dial %s %s: %s", network_, address_, ::gai_strerror(rc));
    }
    // Keeps the errno of the most recent failed socket or connect, for the final error.
    int last = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = errno;
        continue;
      }
      if (ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, last)) {
        ::freeaddrinfo(res);
        fd_ = fd;
        stream_ = network_ == "tcp";
        return {};
      }
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return verrors::Error::Errorf("dial %s %s: %s", network_, address_, ErrnoText(last));
  }

  verrors::Error ConnectLocal() {
    // Tries each path with datagram then stream, and keeps the first socket that connects.
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          fd_ = fd;
          stream_ = type == SOCK_STREAM;
          return {};
        }
        ::close(fd);
      }
    }
    return verrors::Error::Plain("Unix syslog delivery error");
  }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string network_;
  const std::string address_;
  std::mutex mu_;  // guards the connection
  int fd_ = -1;
  bool stream_ = false;
  std::chrono::steady_clock::time_point last_attempt_{};
};

class SyslogHook : public Hook {
 public:
  explicit SyslogHook(std::unique_ptr<SyslogWriter> writer) : writer_(std::move(writer)) {}
  verrors::Error Fire(const Entry& entry) override {
    return writer_->Write(SyslogSeverity(entry.GetLevel()), FormatLine(entry));
  }

 private:
  std::unique_ptr<SyslogWriter> writer_;
};

}  // namespace

void SetProgramName(std::string name) { ProgramNameSlot() = std::move(name); }
const std::string& ProgramName() { return ProgramNameSlot(); }

// Connecting before AddHook means an unreachable destination is reported here and no sink is
// installed.
verrors::Error SyslogEnable(std::string_view network, std::string_view address, Logger& logger) {
  auto writer = std::make_unique<SyslogWriter>(std::string(network), std::string(address));
  if (auto err = writer->Connect()) return err;
  logger.AddHook(std::make_shared<SyslogHook>(std::move(writer)));
  return {};
}

// Installs the sink on the main logger.
verrors::Error SyslogEnable(std::string_view network, std::string_view address) {
  return SyslogEnable(network, address, Main());
}

}  // namespace velmor::logging
