#include "velmorsim/web_page.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "velmorsim/socket_util.h"

namespace velmor::sim {
namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>velmorsim converter</title></head>"
    "<body><h1>velmorsim converter</h1></body></html>\n";
constexpr int kReadTimeoutMs = 2000;
constexpr std::size_t kMaxRequest = 16 * 1024;

// Reads the request head (or gives up after a while) and answers the page.
void Answer(UniqueFd conn) {
  std::string request;
  char buf[2048];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{conn.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPage);
  (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(conn.get(), SHUT_WR);
}

class PollWebPage final : public WebPage {
 public:
  explicit PollWebPage(UniqueFd listener) : listener_(std::move(listener)) {
    worker_ = std::thread([this] { Loop(); });
  }
  ~PollWebPage() override { Stop(); }
  std::string Address() const override { return FormatAddr(LocalAddr(listener_.get())); }
  void Stop() override {
    if (!worker_.joinable()) return;
    waker_.Wake();
    worker_.join();
  }

 private:
  // One request at a time: the service asks for the page rarely.
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Answer(UniqueFd(fd));
      }
    }
  }

  UniqueFd listener_;
  Waker waker_;
  std::thread worker_;
};

}  // namespace

Result<std::unique_ptr<WebPage>> WebPage::Start(const std::string& addr) {
  auto a = ResolveV4(addr);
  if (!a) return std::unexpected(a.error());
  auto fd = ListenTcp(*a, 8);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<WebPage>(new PollWebPage(std::move(*fd)));
}

}  // namespace velmor::sim
