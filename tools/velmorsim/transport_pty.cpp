// A serial line: a pseudo-terminal whose slave the service opens as its
// serial device, reached through a symbolic link at a path of the user's
// choice. The simulator keeps the slave open itself, in raw mode, so that the
// line keeps its settings and reads go on while the service closes and
// reopens the device. Baud rate and parity set by the service have no effect
// on a pty; --baud paces the output instead.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/format.h"
#include "velmorsim/socket_util.h"
#include "velmorsim/transport.h"

namespace velmor::sim {
namespace {

class PtyTransport final : public Transport {
 public:
  PtyTransport(EventLoop& loop, std::string link) : loop_(loop), link_(std::move(link)) {}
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
    on_bytes_ = std::move(on_bytes);
    auto id = loop_.Watch(master_.get(), EPOLLIN, [this](std::uint32_t) { Receive(); });
    if (!id) return std::unexpected(id.error());
    watch_ = *id;
    return {};
  }

  void Write(std::string_view bytes) override {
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
    loop_.Unwatch(watch_);
    watch_ = 0;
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
  std::string Address() const override { return link_; }

 private:
  void Receive() {
    char buf[512];
    const auto n = ::read(master_.get(), buf, sizeof buf);
    if (n > 0) on_bytes_(std::string_view(buf, static_cast<std::size_t>(n)));
  }

  EventLoop& loop_;
  std::string link_, slave_name_;
  bool linked_ = false;
  UniqueFd master_, slave_;
  EventLoop::WatchId watch_ = 0;
  OnBytes on_bytes_;
};

}  // namespace

std::unique_ptr<Transport> MakePty(EventLoop& loop, const std::string& link) {
  return std::make_unique<PtyTransport>(loop, link);
}

}  // namespace velmor::sim
