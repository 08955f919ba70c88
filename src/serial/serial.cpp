/*
 * Drives a Linux serial device in raw mode. BuildTermios and BuildRS485Record turn a Config into
 * kernel records, Open applies them under an flock and TIOCEXCL, and Read, Write and Close then
 * work on the descriptor. A shared_mutex guards the descriptor and the saved settings, so Read and
 * Write may run together while Open and Close wait for them. An eventfd made by the constructor
 * lets Close wake a Read blocked in ppoll before Close asks for the lock exclusively. Open drains
 * that eventfd, so a wake-up left by an earlier Close does not end the next read.
 */
#include "serial/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "logging/logger.h"
#include "util/format.h"

namespace velmor::serial {
namespace {

using verrors::Error;

// Pairs a numeric rate with its termios speed constant.
struct Speed {
  int rate;
  speed_t constant;
};

// Only these rates are accepted; any other, such as 14400, makes BuildTermios fail with the
// unsupported baud rate error.
constexpr std::array<Speed, 30> kSpeeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

std::string SysText(int err) { return std::strerror(err); }

// Plain line on standard error, outside the structured log.
void Complain(const std::string& text) {
  logging::WriteStderr(util::Time::Now().FormatSeconds() + " " + text + "\n");
}

// Reads the current settings with TCGETS, the ioctl behind tcgetattr; errno is cleared first so
// that a failure leaving it at zero gets a fixed text instead of a stale errno.
Error GetTermios(int fd, termios& out) {
  errno = 0;
  if (::ioctl(fd, TCGETS, &out) != 0) {
    if (errno != 0) return Error::Plain(SysText(errno));
    return Error::Errorf("tcgetattr failed %v", -1);
  }
  return {};
}

// Applies the settings at once with TCSETS, with the same errno handling as GetTermios.
Error SetTermios(int fd, const termios& t) {
  errno = 0;
  if (::ioctl(fd, TCSETS, &t) != 0) {
    if (errno != 0) return Error::Plain(SysText(errno));
    return Error::Errorf("tcsetattr failed %v", -1);
  }
  return {};
}

}  // namespace

bool IsTimeout(const verrors::Error& err) { return err && err.String() == kTimeoutText; }

verrors::Result<termios> BuildTermios(const Config& config) {
  termios t{};
  // A zero BaudRate means 19200.
  const int rate = config.BaudRate == 0 ? 19200 : config.BaudRate;
  const Speed* speed = nullptr;
  for (const auto& s : kSpeeds) {
    if (s.rate == rate) speed = &s;
  }
  if (!speed)
    return std::unexpected(Error::Errorf("serial: unsupported baud rate %v", config.BaudRate));
  // The speed goes into the baud bits of c_cflag and into both separate speed fields.
  t.c_cflag |= speed->constant;
  t.c_ispeed = speed->constant;
  t.c_ospeed = speed->constant;

  switch (config.DataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    // Zero DataBits means 8.
    case 0:
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      return std::unexpected(
          Error::Errorf("serial: unsupported character size %v", config.DataBits));
  }
  switch (config.StopBits) {
    // Zero and 1 both mean one stop bit, so nothing is set.
    case 0:
    case 1:
      break;
    case 2:
      t.c_cflag |= CSTOPB;
      break;
    default:
      return std::unexpected(Error::Errorf("serial: unsupported stop bits %v", config.StopBits));
  }
  // N leaves parity off, and an empty Parity is treated like E. INPCK turns on input parity
  // checking whenever parity is enabled.
  if (config.Parity == "N") {
  } else if (config.Parity == "O") {
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= INPCK;
  } else if (config.Parity == "E" || config.Parity.empty()) {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
  } else {
    return std::unexpected(Error::Errorf("serial: unsupported parity %v", config.Parity));
  }
  // CREAD enables the receiver and CLOCAL ignores the modem control lines; every other flag stays
  // zero from the value-initialized record, which is what makes the mode raw.
  t.c_cflag |= CREAD | CLOCAL;
  return t;
}

std::optional<std::chrono::microseconds> ReadWaitLimit(util::Duration timeout) {
  // Zero or negative means no limit. Example: 2500 ns rounds up to 3 µs, and 5 hours becomes 1
  // hour.
  if (timeout <= util::Duration::zero()) return std::nullopt;
  // Capped so that now + limit cannot overflow the clock.
  return std::chrono::ceil<std::chrono::microseconds>(
      std::min<util::Duration>(timeout, std::chrono::hours(1)));
}

RS485Record BuildRS485Record(const RS485Config& config) {
  RS485Record r;
  // The record always enables RS-485 mode; the flags below only add RTS behaviour around sends.
  r.flags = SER_RS485_ENABLED;
  if (config.RtsHighDuringSend) r.flags |= SER_RS485_RTS_ON_SEND;
  if (config.RtsHighAfterSend) r.flags |= SER_RS485_RTS_AFTER_SEND;
  if (config.RxDuringTx) r.flags |= SER_RS485_RX_DURING_TX;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Delays are truncated to whole milliseconds, so 1.9 ms becomes 1.
  r.delay_rts_before_send =
      static_cast<std::uint32_t>(duration_cast<milliseconds>(config.DelayRtsBeforeSend).count());
  r.delay_rts_after_send =
      static_cast<std::uint32_t>(duration_cast<milliseconds>(config.DelayRtsAfterSend).count());
  return r;
}

// The eventfd is non-blocking so that Open can drain it without hanging; if it cannot be made,
// wake_fd_ is negative and Read polls the device alone.
Port::Port() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Port::~Port() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Port::IsOpen() const {
  std::shared_lock lock(mu_);
  return fd_ >= 0;
}

verrors::Error Port::Open(const Config& config) {
  // The settings are built before the lock is taken, so an invalid Config returns without closing
  // a port that is already open.
  auto settings = BuildTermios(config);
  if (!settings) return settings.error();

  std::unique_lock lock(mu_);
  // Reopening closes the current descriptor first, restoring its saved settings.
  if (fd_ >= 0) CloseLocked();
  // O_NONBLOCK keeps open from waiting on modem lines and makes later reads and writes return
  // EAGAIN instead of blocking; O_NOCTTY keeps the device from becoming the controlling terminal.
  const int fd = ::open(config.Address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Errorf("open %s: %s", config.Address, SysText(errno));
  // One line, one user: the same device under another name, or a scan of the
  // serial ports, must not touch it behind a running circle's back. The lock
  // is taken before anything is changed, and holds for root too; TIOCEXCL
  // (below) turns away other programs that do not lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int sys = errno;
    ::close(fd);
    if (sys == EWOULDBLOCK) return Error::Errorf("serial: %s is in use", config.Address);
    return Error::Errorf("serial: could not lock %s: %s", config.Address, SysText(sys));
  }
  // From here on, every failure goes through CloseLocked, which also puts back saved_ when it is
  // set.
  fd_ = fd;

  termios saved{};
  // A failed read of the old settings is only reported; saved_ stays empty and nothing is restored
  // at close.
  if (auto err = GetTermios(fd, saved)) {
    Complain(util::Sprintf("serial: could not get setting: %v", err));
  } else {
    saved_ = saved;
  }
  if (auto err = SetTermios(fd, *settings)) {
    saved_.reset();  // nothing was changed
    CloseLocked();
    return Error::Errorf("serial: could not set setting: %v", err);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int sys = errno;
    CloseLocked();
    return Error::Errorf("serial: could not lock %s: %s", config.Address, SysText(sys));
  }
  if (config.RS485.Enabled) {
    RS485Record record = BuildRS485Record(config.RS485);
    errno = 0;
    // TIOCSRS485 hands the 32-byte record to the driver; if the driver refuses it, the port is
    // closed again.
    if (::ioctl(fd, TIOCSRS485, &record) != 0) {
      const int sys = errno;
      CloseLocked();
      if (sys != 0) return Error::Errorf("SYS_IOCTL (RS485): %s", SysText(sys));
      return Error::Plain("serial: unknown error from SYS_IOCTL (RS485)");
    }
  }
  // This is set under the exclusive lock, and each Read turns it into a deadline of its own.
  wait_limit_ = ReadWaitLimit(config.Timeout);
  // Forget a wake-up meant for an earlier open.
  std::uint64_t drained;
  // A read of an eventfd returns and resets the whole counter, so the next read fails with EAGAIN
  // and ends the loop.
  while (wake_fd_ >= 0 && ::read(wake_fd_, &drained, sizeof drained) > 0) {
  }
  return {};
}

ReadResult Port::Read(std::span<std::uint8_t> buffer) {
  // The shared lock is held for the whole wait, so Close can only take the lock after this Read
  // returns, which its eventfd write forces.
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {0, Error::Plain("serial: port closed")};
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so retries after EINTR or EAGAIN only get the time that remains.
  const auto deadline = wait_limit_ ? std::optional(Clock::now() + *wait_limit_) : std::nullopt;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts{};
    timespec* limit = nullptr;
    if (deadline) {
      // Example: 1.5 s left gives tv_sec 1 and tv_nsec 500000000; a passed deadline gives zero,
      // and ppoll returns at once.
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      limit = &ts;
    }
    // A null time limit makes ppoll wait without end; the wake descriptor is polled only when it
    // exists.
    const int n = ::ppoll(fds, wake_fd_ >= 0 ? 2 : 1, limit, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;  // again, for the time that remains
      return {0, Error::Errorf("serial: could not select: %v", SysText(errno))};
    }
    if (n == 0) return {0, Error::Plain(std::string(kTimeoutText))};
    // An event on the eventfd means Close was called; it is not drained here, so it stays readable
    // for any other waiting read.
    if (fds[1].revents != 0) return {0, Error::Plain("serial: port closed")};
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // EIO: the device is gone, a USB adapter pulled out, say.
      const std::string text = errno == EIO ? std::string(kLostText) : SysText(errno);
      return {0, Error::Plain(text)};
    }
    // Zero bytes with a hang-up or error event means the device is gone; zero bytes without either
    // returns count 0 and no error.
    if (got == 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      return {0, Error::Plain(std::string(kHungUpText))};
    }
    return {static_cast<std::size_t>(got), {}};
  }
}

ReadResult Port::Write(std::span<const std::uint8_t> data) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {0, Error::Plain("serial: port closed")};
  // This is a single non-blocking write, so the count may be smaller than the data, and a full
  // output buffer returns the EAGAIN text as the error.
  const ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return {0, Error::Plain(errno == EIO ? std::string(kLostText) : SysText(errno))};
  return {static_cast<std::size_t>(n), {}};
}

bool Port::WithHandles(const std::function<void(int device, int closing)>& use) const {
  // The callback runs under the shared lock, so both descriptors stay open until it returns.
  std::shared_lock lock(mu_);
  if (fd_ < 0) return false;
  use(fd_, wake_fd_);
  return true;
}

verrors::Error Port::Close() {
  // The wake-up is written before the lock is taken, so a Read holding the shared lock inside
  // ppoll returns and lets the exclusive lock through; without it, Close would wait for the read's
  // time-out, or without end when there is none.
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  std::unique_lock lock(mu_);
  return CloseLocked();
}

verrors::Error Port::CloseLocked() {
  // Closing a closed port does nothing and returns no error.
  if (fd_ < 0) return {};
  if (saved_) {
    // A failed restore is only reported, and the close goes on.
    if (auto err = SetTermios(fd_, *saved_)) {
      Complain(util::Sprintf("serial: could not restore setting: %v", err));
    }
  }
  ::ioctl(fd_, TIOCNXCL);  // a pseudo-terminal outlives this descriptor
  const int rc = ::close(fd_);
  // errno is captured right after close, before later calls can change it.
  const int sys = errno;
  fd_ = -1;
  saved_.reset();
  if (rc != 0) return Error::Plain(SysText(sys));
  return {};
}

}  // namespace velmor::serial
