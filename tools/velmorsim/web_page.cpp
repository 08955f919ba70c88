/*
 * Serves one fixed HTML page over TCP on the event loop. Start resolves the address, opens a
 * listener with a backlog of 8, and Listen registers it so each readable event runs Accept. Accept
 * watches each new socket for reads and arms a timer for it; Read gathers bytes until the request
 * head ends, then answers and closes. Close is the single teardown path: it unwatches the socket,
 * cancels its timer and erases its entry.
 */
#include "velmorsim/web_page.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>

#include "velmorsim/socket_util.h"

namespace velmor::sim {
namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>velmorsim converter</title></head>"
    "<body><h1>velmorsim converter</h1></body></html>\n";
// Counts from accept and is never reset by reads, so a slow client is closed two seconds after
// connecting however much it sends.
constexpr std::chrono::milliseconds kReadTimeout{2000};
constexpr std::size_t kMaxRequest = 16 * 1024;
// The service asks for the page rarely: more at once are refused.
constexpr std::size_t kMaxClients = 8;

class LoopWebPage final : public WebPage {
 public:
  LoopWebPage(EventLoop& loop, UniqueFd listener) : loop_(loop), listener_(std::move(listener)) {}
  ~LoopWebPage() override { Stop(); }

  Result<void> Listen() {
    auto id = loop_.Watch(listener_.get(), EPOLLIN, [this](std::uint32_t) { Accept(); });
    if (!id) return std::unexpected(id.error());
    watch_ = *id;
    return {};
  }

  std::string Address() const override { return FormatAddr(LocalAddr(listener_.get())); }

  void Stop() override {
    while (!clients_.empty()) Close(clients_.begin()->first);
    loop_.Unwatch(watch_);
    watch_ = 0;
  }

 private:
  struct Client {
    UniqueFd fd;
    std::string request;
    EventLoop::WatchId watch = 0;
    EventLoop::Timer timeout;
  };

  void Accept() {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // Accepting before the limit check takes the connection off the listener's queue; when the map
    // is full, fd simply goes out of scope here.
    if (!fd || clients_.size() >= kMaxClients) return;
    const int raw = fd.get();
    auto id = loop_.Watch(raw, EPOLLIN, [this, raw](std::uint32_t) { Read(raw); });
    if (!id) return;
    Client& c = clients_[raw];
    c.fd = std::move(fd);
    c.watch = *id;
    c.timeout = loop_.After(kReadTimeout, [this, raw] {
      // Emptied first so that Close cancels nothing, rather than the timer that is now firing.
      clients_[raw].timeout = {};
      Close(raw);
    });
  }

  // Reads the request head (or gives up once it is too long) and answers the page.
  void Read(int raw) {
    Client& c = clients_.at(raw);
    char buf[2048];
    const ssize_t n = ::recv(raw, buf, sizeof buf, 0);
    // No data yet: wait for the next readable event. A count of 0 means the client closed, and is
    // handled below.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return Close(raw);
    c.request.append(buf, static_cast<std::size_t>(n));
    // A head that never ends still gets the page once 16 KiB have arrived.
    if (c.request.find("\r\n\r\n") == std::string::npos && c.request.size() < kMaxRequest) return;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPage);
    // Small enough for any socket buffer.
    (void)::send(raw, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(raw, SHUT_WR);
    // Close erases c, so nothing may touch c after this.
    Close(raw);
  }

  void Close(int raw) {
    const auto it = clients_.find(raw);
    if (it == clients_.end()) return;
    loop_.Unwatch(it->second.watch);
    loop_.Cancel(it->second.timeout);
    clients_.erase(it);
  }

  EventLoop& loop_;
  UniqueFd listener_;
  EventLoop::WatchId watch_ = 0;
  std::map<int, Client> clients_;  // by descriptor
};

}  // namespace

Result<std::unique_ptr<WebPage>> WebPage::Start(EventLoop& loop, const std::string& addr) {
  auto a = ResolveV4(addr);
  if (!a) return std::unexpected(a.error());
  auto fd = ListenTcp(*a, 8);
  if (!fd) return std::unexpected(fd.error());
  auto page = std::make_unique<LoopWebPage>(loop, std::move(*fd));
  if (auto r = page->Listen(); !r) return std::unexpected(r.error());
  return page;
}

}  // namespace velmor::sim
