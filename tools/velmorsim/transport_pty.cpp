// A serial line: a pseudo-terminal whose slave the service opens as its
// serial device, reached through a symbolic link at a path of the user's
// choice. The simulator keeps the slave open itself, in raw mode, so that the
// line keeps its settings and reads go on while the service closes and
// reopens the device. Baud rate and parity set by the service have no effect
// on a pty; --baud paces the output instead.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

class PtyTransport final : public Transport {
 public:
  explicit PtyTransport(std::string link) : link_(std::move(link)) {}
  ~PtyTransport() override { Stop(); }

  Result<void> Start(OnBytes on_bytes, OnConnect) override {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      return std::unexpected(Errno("posix_openpt"));
    }
    char name[PATH_MAX] = {};
    if (::ptsname_r(master_.get(), name, sizeof name) != 0)
      return std::unexpected(Errno("ptsname"));
    slave_name_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) return std::unexpected(Errno(util::Sprintf("open %s", slave_name_)));
    termios tio{};
    ::tcgetattr(slave_.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_.get(), TCSANOW, &tio);

    struct stat st {};
    if (::lstat(link_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode))
        return std::unexpected(util::Sprintf("%s exists and is not a symbolic link", link_));
      ::unlink(link_.c_str());
    }
    if (::symlink(slave_name_.c_str(), link_.c_str()) != 0)
      return std::unexpected(Errno("symlink " + link_));
    linked_ = true;
    thread_ = std::thread([this, on_bytes = std::move(on_bytes)] { Loop(on_bytes); });
    return {};
  }

  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      const auto n = ::write(master_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads the line: the rest is lost
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Result<void> Drop() override {
    return std::unexpected("a serial port has no connection to drop");
  }

  void Stop() override {
    if (thread_.joinable()) {
      stop_ = true;
      waker_.Wake();
      thread_.join();
    }
    if (linked_) {
      // Remove the link only while it is still ours.
      char target[PATH_MAX] = {};
      const auto n = ::readlink(link_.c_str(), target, sizeof target - 1);
      if (n > 0 && slave_name_ == std::string(target, static_cast<std::size_t>(n)))
        ::unlink(link_.c_str());
      linked_ = false;
    }
    slave_.reset();
    master_.reset();
  }

  bool Connected() const override { return true; }
  std::string Describe() const override {
    return util::Sprintf("serial %s -> %s", link_, slave_name_);
  }

 private:
  void Loop(const OnBytes& on_bytes) {
    char buf[512];
    while (!stop_) {
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {master_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[0].revents) continue;
      const auto n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  std::string link_, slave_name_;
  bool linked_ = false;
  std::mutex mu_;
  UniqueFd master_, slave_;
  Waker waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Transport> MakePty(const std::string& link) {
  return std::make_unique<PtyTransport>(link);
}

}  // namespace velmor::sim
