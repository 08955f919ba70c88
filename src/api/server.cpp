/*
 * Serves HTTP/1.x over blocking sockets. ListenAndServe binds one listener, counts each accepted
 * connection against a total cap and a per-address cap, and hands it to a detached thread running
 * Serve. Serve loops over the requests on that connection, reading each header through
 * DeadlineStream, whose reads and writes wait with poll against a deadline. ServeOne builds an
 * HttpRequest, wires up reading of the body on demand, and runs Dispatch with a Writer that
 * serializes the answer. The connection list, per-host counts, active count and stopping flag are
 * guarded by mu and signalled through changed, on which ListenAndServe, Stop and the destructor
 * wait. A held-back answer leaves Serve early, and Farewell's callback then releases the
 * connection's counts.
 */
#include "api/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <climits>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "api/farewell.h"
#include "api/routes.h"
#include "logging/registry.h"
#include "options/options.h"
#include "request/http.h"

namespace velmor::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ListenAndServe returns this text once stopping, and IsServerClosed compares errors against it as
// a string.
constexpr std::string_view kServerClosed = "http: Server closed";
// Caps the request line plus all header fields at 64 KiB; past that, Serve answers 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// The answer to a client whose address has its share of connections already.
std::string TooManyFromHost() {
  // Content-Length is computed from this text below, so changing the message keeps the header
  // correct.
  constexpr std::string_view kBody =
      "503 Service Unavailable: too many connections from this address\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
}

// The socket as Beast's synchronous stream, each read and write waiting at
// most until a deadline: a fixed one for a whole request (header and body),
// or a fresh one per operation for answers.
class DeadlineStream {
 public:
  // Holds the socket by reference, so the socket must outlive the stream, as it does in Serve
  // where both live in the same frame.
  explicit DeadlineStream(tcp::socket& s) : s_(s) {}
  int NativeHandle() { return s_.native_handle(); }
  // Waits until something can be read (or the peer has gone), at most until the deadline.
  bool WaitReadable() {
    beast::error_code ec;
    // The error code is dropped: the caller only needs to know whether to go on, and in Serve a
    // false result ends the connection.
    return Wait(POLLIN, ec);
  }
  void ExpiresAt(Clock::time_point t) {
    // Clearing each_ makes Wait use this fixed deadline again; otherwise a per-operation timeout
    // left by an earlier answer would override the request's deadline.
    deadline_ = t;
    each_ = {};
  }
  // Overrides the fixed deadline until the next ExpiresAt: each Wait then measures d from its own
  // start, so a slow answer that keeps making progress is not cut off by the request deadline.
  void ExpiresAfterEach(Clock::duration d) { each_ = d; }

  // Both throwing and error_code forms exist, as Beast's synchronous stream concepts require; the
  // throwing forms turn the error into beast::system_error.
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    beast::error_code ec;
    const auto n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    // Returns 0 with ec set when the wait fails, so the socket is only read once poll reports it
    // ready.
    return Wait(POLLIN, ec) ? s_.read_some(b, ec) : 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    beast::error_code ec;
    const auto n = write_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    return Wait(POLLOUT, ec) ? s_.write_some(b, ec) : 0;
  }

 private:
  bool Wait(short events, beast::error_code& ec) {
    // The deadline is fixed when the wait starts, so retries after EINTR count against the same
    // limit. For example, an each_ of 30 s gives every write 30 s from its own start, while an
    // each_ of zero falls back to deadline_.
    const auto deadline = each_.count() > 0 ? Clock::now() + each_ : deadline_;
    for (;;) {
      // Rounds up, so that 0.3 ms left polls for 1 ms instead of becoming 0 and being reported as
      // a timeout too early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{.fd = s_.native_handle(), .events = events, .revents = 0};
      // Clamped because poll takes an int of milliseconds; a deadline further away than about 24.8
      // days waits INT_MAX ms and then loops with the recomputed rest.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      // Any returned event counts as ready, hang-up and error included; the following read or
      // write then reports the peer's state.
      if (n > 0) return true;
      // Zero (poll timed out) and EINTR both go round again, and the recomputed time left then
      // ends the loop with a timeout.
      if (n < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
    }
  }

  tcp::socket& s_;
  Clock::time_point deadline_{};
  Clock::duration each_{};
};

// Lower-cases only the bytes of s, so prefix must already be in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The content type of a body whose handler named none.
std::string_view Sniff(std::string_view body) {
  // Only the first 512 bytes are examined, after leading whitespace is skipped.
  std::string_view head = body.substr(0, 512);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
    head.remove_prefix(1);
  if (StartsWithNoCase(head, "<!doctype html") || StartsWithNoCase(head, "<html")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    // Any control byte other than tab, newline, carriage return, form feed or escape marks the
    // body as binary. For example, a body starting with a zero byte becomes
    // application/octet-stream, while "ok\n" stays text/plain.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options";

// ResponseWriter for one exchange. Headers gather in headers_, where the last SetHeader of a name
// wins and names compare case-insensitively. The first Write, WriteStream or successful Hijack
// claims the exchange, and later writes return an error. keep_alive_ and failed_ together decide
// whether Serve may read another request.
class Writer final : public request::ResponseWriter {
 public:
  Writer(DeadlineStream& stream, unsigned version, bool head, bool keep_alive, Clock::duration io)
      : stream_(stream), version_(version), head_(head), keep_alive_(keep_alive), io_(io) {}

  void SetHeader(std::string name, std::string value) override {
    for (auto& h : headers_) {
      if (beast::iequals(h.name, name)) {
        h.value = std::move(value);
        return;
      }
    }
    headers_.push_back({std::move(name), std::move(value)});
  }

  void DelayAnswer(Clock::duration delay) override {
    // Holding an answer back also ends the connection afterwards, because Write then serializes
    // the answer into deferred_ for Farewell instead of sending it.
    send_at_ = Clock::now() + delay;
    keep_alive_ = false;
  }

  verrors::Error Write(int status, std::string_view body) override {
    if (written_) return verrors::Error::Plain("http: superfluous response write");
    written_ = true;
    // The body is sent from the caller's text, not copied: answers can be large.
    http::response<http::span_body<const char>> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    bool typed = false;
    for (const auto& h : headers_) {
      res.set(h.name, h.value);
      typed = typed || beast::iequals(h.name, "Content-Type");
    }
    // Browsers must take the content type as given: a text body that looks
    // like a page is never run as one.
    res.set(kNoSniffHeader, "nosniff");
    // Statuses 1xx, 204 and 304 carry neither a body nor a Content-Length. For HEAD the body's
    // length is still announced, but no body bytes are sent.
    const bool bodiless = status == 204 || status == 304 || status < 200;
    // A Content-Type the handler set is kept; otherwise Sniff picks one from the body, and an
    // empty body gets none.
    if (!typed && !body.empty() && !bodiless) res.set(http::field::content_type, Sniff(body));
    if (!bodiless) res.content_length(body.size());
    if (!head_ && !bodiless) res.body() = {body.data(), body.size()};
    res.keep_alive(keep_alive_);
    if (send_at_) {
      // Sent later from a timer (Serve hands the connection over).
      std::ostringstream text;
      text << res;
      // deferred_ now holds the whole serialized answer, header and body, so the caller's text
      // need not outlive this call.
      deferred_ = std::move(text).str();
      return {};
    }
    // Each write gets io_ from its own start, independent of the request deadline used to read the
    // header.
    stream_.ExpiresAfterEach(io_);
    beast::error_code ec;
    http::write(stream_, res, ec);
    if (ec) {
      // A failed write makes KeepAlive false, so Serve closes instead of reading a next request
      // from a broken stream.
      failed_ = true;
      return verrors::Error::Plain(ec.message());
    }
    return {};
  }

  verrors::Error WriteStream(int status, const BodyProducer& produce) override {
    if (written_) return verrors::Error::Plain("http: superfluous response write");
    written_ = true;
    // Streamed answers are not held back: the wait is spent here.
    if (send_at_) std::this_thread::sleep_until(*std::exchange(send_at_, std::nullopt));
    // HTTP/1.0 has no chunks: the body ends with the connection.
    const bool chunked = version_ != 10;
    // Without chunks only the connection's close marks the end of the body, so the connection
    // cannot be kept.
    if (!chunked) keep_alive_ = false;
    http::response<http::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    for (const auto& h : headers_) res.set(h.name, h.value);
    res.set(kNoSniffHeader, "nosniff");
    res.chunked(chunked);
    res.keep_alive(keep_alive_);
    stream_.ExpiresAfterEach(io_);
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr(res);
    http::write_header(stream_, sr, ec);
    if (ec) return Failed(ec);
    // For HEAD only the header goes out, and produce is never called.
    if (head_) return {};
    auto err = produce([&](std::string_view piece) -> verrors::Error {
      // Empty pieces are skipped because in chunked encoding a zero-length chunk would signal the
      // end of the body.
      if (piece.empty()) return {};
      if (chunked) {
        asio::write(stream_, http::make_chunk(asio::buffer(piece.data(), piece.size())), ec);
      } else {
        asio::write(stream_, asio::buffer(piece.data(), piece.size()), ec);
      }
      return ec ? Failed(ec) : verrors::Error();
    });
    if (err) {
      // A body cut short cannot be told apart from a whole one but by the connection's end.
      failed_ = true;
      return err;
    }
    // The final zero-length chunk tells the client the body is complete.
    if (chunked) asio::write(stream_, http::make_chunk_last(), ec);
    return ec ? Failed(ec) : verrors::Error();
  }

  // Gives the caller a duplicate of the socket descriptor. Serve later closes only its own copy,
  // without draining, so the duplicate stays open. Returns -1 with no state changed once an answer
  // was written or when dup fails.
  int Hijack() override {
    if (written_) return -1;
    const int fd = ::dup(stream_.NativeHandle());
    if (fd < 0) return -1;
    written_ = true;
    hijacked_ = true;
    keep_alive_ = false;
    return fd;
  }

  bool Written() const override { return written_; }
  bool Hijacked() const { return hijacked_; }
  // The connection is kept only if both sides agreed to keep it and no write failed.
  bool KeepAlive() const { return keep_alive_ && !failed_; }
  void Close() { keep_alive_ = false; }
  // The exchange ended outside this writer (the server answered or dropped it).
  void Abandon() {
    // Marking it written stops the fallback 200 in ServeOne, failed_ forbids reuse of the
    // connection, and clearing send_at_ keeps Deferred false.
    written_ = true;
    failed_ = true;
    send_at_.reset();
  }
  // An answer held back by DelayAnswer, and when it is due.
  bool Deferred() const { return send_at_.has_value() && !deferred_.empty(); }
  std::string TakeDeferred() { return std::move(deferred_); }
  // Falls back to now when nothing is held, so a wait computed from it comes out as zero.
  Clock::time_point SendAt() const { return send_at_.value_or(Clock::now()); }

 private:
  DeadlineStream& stream_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  Clock::duration io_;
  verrors::Error Failed(const beast::error_code& ec) {
    failed_ = true;
    return verrors::Error::Plain(ec.message());
  }

  bool written_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  std::vector<request::Header> headers_;
  std::optional<Clock::time_point> send_at_;
  std::string deferred_;
};

// Formats host:port, putting an IPv6 host in square brackets so the port's colon stays distinct;
// returns an empty string when the peer's endpoint cannot be read.
std::string RemoteAddr(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
         std::to_string(ep.port());
}

// The peer's address without the port: the key of the per-address cap.
std::string RemoteHost(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  // When the endpoint cannot be read the host is empty, so every such peer shares one per-address
  // count.
  return ec ? std::string() : ep.address().to_string();
}

// A short answer of the server itself, after which the connection closes.
void WritePlain(DeadlineStream& stream, unsigned version, Clock::duration io, int status,
                std::string_view text) {
  // Keep-alive off together with Connection: close tells the client this answer is the last on the
  // connection.
  Writer w(stream, version, false, false, io);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("Connection", "close");
  (void)w.Write(status, text);
}

// Ends our side, then reads what the client still sends for a moment before
// closing: closing with unread data would reset the connection and could
// destroy our last answer (a 413, for instance) before the client reads it.
void CloseGracefully(tcp::socket& socket) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr std::size_t kMaxDrain = 4 << 20;
  beast::error_code ec;
  // Sending our end first lets the client read the whole answer and see where it ends while we
  // keep draining.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto until = Clock::now() + kLinger;
  char buf[16384];
  // Stops at whichever comes first: a read error (including the client's own close), 4 MiB
  // drained, or 500 ms passed.
  for (std::size_t drained = 0; !ec && drained < kMaxDrain && Clock::now() < until;) {
    pollfd p{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // A poll timeout or failure ends the drain at once.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    drained += socket.read_some(asio::buffer(buf), ec);
  }
  socket.close(ec);
}

// Reads the rest of a body in pieces and hands each to `sink`; the sink's
// error, kBodyTooLarge past the parser's limit, or the connection's error.
verrors::Error StreamBody(DeadlineStream& stream, beast::flat_buffer& buffer,
                          http::request_parser<http::buffer_body>& parser,
                          Clock::time_point deadline, const request::BodySink& sink) {
  // Each round points the parser's buffer body at this 64 KiB piece. After the read, body.size is
  // the part left unused, so piece.size() - body.size is the number of bytes filled. For example,
  // 10 000 bytes arriving leave body.size at 55 536, and the sink receives 10 000.
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    beast::error_code ec;
    // Restated every round so that a per-operation timeout set in the meantime does not govern the
    // body's reads; the whole body keeps one deadline.
    stream.ExpiresAt(deadline);
    http::read(stream, buffer, parser, ec);
    // need_buffer only means the piece is full: the data is handed on and the loop refills the
    // piece.
    if (ec == http::error::need_buffer) ec = {};
    // Bytes read before an error still reach the sink before the error is returned.
    if (const std::size_t n = piece.size() - body.size; n > 0) {
      if (auto err = sink(std::string_view(piece.data(), n))) return err;
    }
    if (ec == http::error::body_limit) {
      return verrors::Error::Plain(std::string(request::kBodyTooLarge));
    }
    if (ec) return verrors::Error::Plain(ec.message());
  }
  return {};
}

}  // namespace

// Shared by the accept loop, every connection thread and Stop.
struct Server::Impl {
  ServerLimits limits;
  std::string addr;
  RouterConfig config;
  Router router;
  std::atomic<bool> shutdown_state{false};

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};

  // One list entry per admitted connection. List iterators stay valid while other entries are
  // added or erased, so each thread can keep its own ConnectionRef.
  struct Connection {
    // Stop shuts this descriptor down to wake an idle connection; active marks a request in
    // progress, which Stop lets finish.
    int fd = -1;
    std::string host;  // the peer's address
    bool active = false;
  };
  using ConnectionRef = std::list<Connection>::iterator;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::list<Connection> connections;
  std::map<std::string, int, std::less<>> per_host;  // open connections by peer address
  // The largest size the connection list has reached, updated in Admit.
  int peak = 0;
  // The number of connections whose request is being handled; Stop waits for it to reach zero.
  int active = 0;
  // Set once by Stop; after that ListenAndServe refuses to start and its loop exits.
  bool stopping = false;

  // How one exchange ended for its connection.
  enum class Next { kKeep, kClose, kHijacked, kDeferred };

  verrors::Error Listen();
  // Counts a freshly accepted connection against both caps; nothing when the
  // peer's address has its share already.
  std::optional<ConnectionRef> Admit(int fd, const std::string& host);
  void Forget(ConnectionRef conn);
  void Serve(tcp::socket socket, ConnectionRef conn);
  Next ServeOne(DeadlineStream& stream, beast::flat_buffer& buffer,
                http::request_parser<http::string_body>& parser, const std::string& remote,
                Clock::time_point deadline, ConnectionRef conn, tcp::socket& socket);
  // Notifies so that Stop's wait for active to reach zero checks again.
  void SetActive(ConnectionRef conn, bool on) {
    std::lock_guard lock(mu);
    conn->active = on;
    active += on ? 1 : -1;
    changed.notify_all();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops first, then blocks until every connection thread has called Forget, because those threads
// hold a reference to Impl. This wait has no time limit.
Server::~Server() {
  (void)Stop();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->connections.empty(); });
}

verrors::Result<std::unique_ptr<Server>> Server::Init(std::string info, ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  // When no options are loaded, the defaults below are used.
  const auto* opts = options::Get();
  impl->limits = limits;
  impl->addr = opts ? opts->APIAddr : "localhost:8888";
  impl->config = {.info = std::move(info),
                  .static_destination = opts ? opts->StaticDestination : "./static",
                  .swagger_destination = opts ? opts->SwaggerDestination : "./docs/",
                  .shutdown_state = &impl->shutdown_state};
  // config points at this Impl's shutdown_state, so the Impl must stay at this address; it lives
  // on the heap and is owned by the Server.
  impl->router = BuildRouter(impl->config);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Errors are told apart by their text alone.
bool Server::IsServerClosed(const verrors::Error& err) { return err.String() == kServerClosed; }

ServerLoad Server::Load() const {
  std::lock_guard lock(impl_->mu);
  return {.connections = static_cast<int>(impl_->connections.size()),
          .peak_connections = impl_->peak};
}

verrors::Error Server::Impl::Listen() {
  // Splits at the last colon so an IPv6 literal keeps its inner colons: "[::]:8888" gives host ::
  // and port 8888. An empty host listens on all IPv4 addresses.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return verrors::Error::Errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return verrors::Error::Errorf("listen tcp %s: %s", addr, ec ? ec.message() : "no address");
  }
  // When the name resolves to several endpoints, an IPv4 one is preferred; otherwise the first is
  // used.
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  }
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restart bind the port while earlier connections still linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return verrors::Error::Errorf("listen tcp %s: %s", addr, ec.message());
  return {};
}

std::optional<Server::Impl::ConnectionRef> Server::Impl::Admit(int fd, const std::string& host) {
  std::lock_guard lock(mu);
  // operator[] inserts a zero count for a new host; when the cap is zero that entry is erased
  // again, so refused hosts leave nothing in the map.
  auto& from_host = per_host[host];
  if (from_host >= limits.max_connections_per_addr) {
    if (from_host == 0) per_host.erase(host);
    return std::nullopt;
  }
  ++from_host;
  auto conn = connections.insert(connections.end(), {.fd = fd, .host = host, .active = false});
  peak = std::max(peak, static_cast<int>(connections.size()));
  return conn;
}

// Undoes Admit: it lowers the host's count (erasing it at zero) and removes the entry. Notifying
// wakes the accept loop waiting for room and the destructor waiting for an empty list.
void Server::Impl::Forget(ConnectionRef conn) {
  std::lock_guard lock(mu);
  if (auto it = per_host.find(conn->host); it != per_host.end() && --it->second <= 0) {
    per_host.erase(it);
  }
  connections.erase(conn);
  changed.notify_all();
}

verrors::Error Server::ListenAndServe() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return verrors::Error::Plain(std::string(kServerClosed));
  }
  if (auto err = s.Listen()) return err;
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      // No accept happens while max_connections connections are open, so further clients wait in
      // the kernel's backlog.
      s.changed.wait(lock, [&] {
        return s.stopping || static_cast<int>(s.connections.size()) < s.limits.max_connections;
      });
      if (s.stopping) break;
    }
    tcp::socket socket(s.ioc);
    beast::error_code ec;
    s.acceptor.accept(socket, ec);
    if (ec) {
      std::lock_guard lock(s.mu);
      if (s.stopping) break;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Turns off Nagle's algorithm so that small answers are sent without waiting.
    socket.set_option(tcp::no_delay(true), ec);
    // Counted here, before the next accept, so that a burst cannot pass the cap.
    const auto conn = s.Admit(socket.native_handle(), RemoteHost(socket));
    if (!conn) {
      // The descriptor is released to Farewell together with the 503 text and zero delay; this
      // connection was never counted.
      Farewell(socket.release(), TooManyFromHost(), Clock::duration::zero(), s.limits.io_timeout);
      continue;
    }
    try {
      // The thread captures s by reference, so Impl must outlive it, which the destructor's wait
      // for an empty connection list provides.
      std::thread([&s, socket = std::move(socket), conn = *conn]() mutable {
        s.Serve(std::move(socket), conn);
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: this client goes, the next may find one.
      logging::Main().WithField("error", e.what()).Warn("Unable to serve HTTP connection");
      socket.close(ec);
      // Releases the counts that Admit took for this connection.
      s.Forget(*conn);
    }
  }
  beast::error_code ignored;
  s.acceptor.close(ignored);
  return verrors::Error::Plain(std::string(kServerClosed));
}

// Runs on the connection's own thread until the client leaves, a request fails, keep-alive ends or
// shutdown begins. It ends with Forget, except when a deferred answer passes that duty to
// Farewell's callback.
void Server::Impl::Serve(tcp::socket socket, ConnectionRef conn) {
  ::pthread_setname_np(::pthread_self(), "http-conn");
  const std::string remote = RemoteAddr(socket);
  DeadlineStream stream(socket);
  beast::flat_buffer buffer;
  Next next = Next::kClose;
  for (;;) {
    // A request's time runs from its first byte: a connection may idle
    // between requests without shortening the next one.
    if (buffer.size() == 0) {
      stream.ExpiresAt(Clock::now() + limits.idle_timeout);
      if (!stream.WaitReadable()) break;
    }
    // The request's deadline starts here, once a first byte has arrived or pipelined bytes are
    // already buffered.
    const auto deadline = Clock::now() + limits.request_timeout;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The largest body limit of any route caps this parse; ServeOne then tightens it for the
    // matched route.
    parser.body_limit(router.MaxBodyLimit());
    stream.ExpiresAt(deadline);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      WritePlain(stream, 11, limits.io_timeout, 431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      WritePlain(stream, 11, limits.io_timeout, 413, "413 Request Entity Too Large");
    } else if (ec && ec.category() == beast::error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      WritePlain(stream, 11, limits.io_timeout, 400, "400 Bad Request");
    }
    if (ec) break;
    // Marked active before dispatch so that Stop lets this request finish instead of shutting down
    // its socket.
    SetActive(conn, true);
    next = ServeOne(stream, buffer, parser, remote, deadline, conn, socket);
    // A held-back answer keeps the request counted as running until it is sent.
    if (next == Next::kDeferred) return;
    SetActive(conn, false);
    // Once shutdown begins, no further request is read, even on a keep-alive connection.
    if (next != Next::kKeep || shutdown_state.load()) break;
  }
  // A taken-over connection lives on in its own descriptor.
  if (next == Next::kHijacked) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    CloseGracefully(socket);
  }
  Forget(conn);
}

// Turns the parsed header into an HttpRequest, applies the matched route's body limit and mode,
// and runs the handler through Dispatch; the result tells Serve whether the connection goes on.
// The body is read only on demand through r.read_body or r.body_stream, which both capture locals
// of this frame and so work only during Dispatch.
Server::Impl::Next Server::Impl::ServeOne(DeadlineStream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::string_body>& parser,
                                          const std::string& remote, Clock::time_point deadline,
                                          ConnectionRef conn, tcp::socket& socket) {
  const auto& header = parser.get();
  const unsigned version = header.version();
  request::HttpRequest r;
  r.method = std::string(header.method_string());
  r.target = std::string(header.target());
  r.host = std::string(header[http::field::host]);
  r.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remote_addr = remote;
  for (const auto& field : header) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  auto match = router.Find(r.method, r.RawPath());
  const bool found = match.kind == Router::Match::Kind::kFound;
  // Unmatched requests use kDefaultBodyLimit, so a 404 or 405 still refuses an oversized declared
  // body.
  const std::size_t limit = found ? match.entry->body_limit : kDefaultBodyLimit;
  const bool streamed = found && match.entry->body_mode == BodyMode::kStreamed;
  // Refused before a byte of the body is read.
  const auto length = parser.content_length();
  if (length && *length > limit) {
    // The connection closes after this answer, since the unread body would otherwise be parsed as
    // the next request.
    WritePlain(stream, version, limits.io_timeout, 413, "413 Request Entity Too Large");
    return Next::kClose;
  }
  // The body shares the request's deadline, with time for its size at the slowest rate allowed.
  const std::size_t announced = length ? *length : (parser.chunked() ? limit : 0);
  // For example, a 6 MiB body at 64 KiB/s adds 96 s, so with a 30 s request timeout the body must
  // be complete 126 s after the first byte. A body with neither a length nor chunks adds nothing,
  // and a rate of zero is treated as 1.
  const auto body_deadline =
      deadline +
      std::chrono::milliseconds(announced * 1000 / std::max<std::size_t>(limits.body_min_rate, 1));
  // Once shutdown begins, answers announce that the connection will close.
  const bool keep_alive = header.keep_alive() && !shutdown_state.load();
  Writer w(stream, version, r.method == "HEAD", keep_alive, limits.io_timeout);
  // A 100 Continue is owed only when the client asked for it and a body is still to come.
  // send_continue sends it at most once, at the first body read, so a handler that never reads
  // never invites the body.
  bool need_continue =
      !parser.is_done() && beast::iequals(header[http::field::expect], "100-continue");
  auto send_continue = [&]() -> beast::error_code {
    beast::error_code ec;
    if (!need_continue) return ec;
    need_continue = false;
    stream.ExpiresAfterEach(limits.io_timeout);
    asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    return ec;
  };
  std::unique_ptr<http::request_parser<http::buffer_body>> body_parser;
  bool body_pending = false;
  if (streamed) {
    // The handler reads the body (or not): the connection ends with this
    // exchange, since an unread rest cannot be skipped cheaply.
    w.Close();
    if (!parser.is_done()) {
      try {
        // The header-only parser is converted into one with a buffer body, so the handler can
        // receive the body in pieces.
        body_parser = std::make_unique<http::request_parser<http::buffer_body>>(std::move(parser));
      } catch (const std::exception&) {
        WritePlain(stream, version, limits.io_timeout, 500, "500 Internal Server Error");
        return Next::kClose;
      }
      body_parser->body_limit(limit);
    }
    r.body_stream = [&](const request::BodySink& sink) -> verrors::Error {
      // When there is no body left to read, the sink is never called.
      if (!body_parser) return {};
      if (auto ec = send_continue()) return verrors::Error::Plain(ec.message());
      return StreamBody(stream, buffer, *body_parser, body_deadline, sink);
    };
  } else if (!parser.is_done()) {
    // The route's limit replaces the router-wide one before the body is read.
    parser.body_limit(limit);
    body_pending = true;
    r.read_body = [&]() -> verrors::Error {
      // The body is read at most once; later calls return success and leave r.body as it was first
      // set.
      if (!body_pending) return {};
      body_pending = false;
      beast::error_code ec = send_continue();
      if (!ec) {
        stream.ExpiresAt(body_deadline);
        http::read(stream, buffer, parser, ec);
      }
      if (ec == http::error::body_limit) {
        // The 413 goes out directly, and Abandon below stops the handler's own answer from
        // following it.
        WritePlain(stream, version, limits.io_timeout, 413, "413 Request Entity Too Large");
      }
      if (ec) {
        w.Abandon();
        return verrors::Error::Plain(ec.message());
      }
      r.body = std::move(parser.get().body());
      return {};
    };
  }
  try {
    Dispatch(std::move(match), w, r);
  } catch (const std::exception& e) {
    logging::Main()
        .WithField("request_uri", request::MaskToken(r.target))
        .Errorf("http: panic serving %s: %s", remote, e.what());
    w.Close();
    if (!w.Written()) (void)w.Write(500, "Internal Server Error");
    return Next::kClose;
  } catch (...) {
    logging::Main()
        .WithField("request_uri", request::MaskToken(r.target))
        .Errorf("http: panic serving %s: unknown fault", remote);
    w.Close();
    if (!w.Written()) (void)w.Write(500, "Internal Server Error");
    return Next::kClose;
  }
  // Serve then closes only its own socket copy, while the handler's duplicate keeps the connection
  // open.
  if (w.Hijacked()) return Next::kHijacked;
  // A body nobody asked for is not read: the connection cannot go on past it.
  if (body_pending) w.Close();
  // A handler that wrote nothing gets a 200 with an empty body.
  if (!w.Written()) (void)w.Write(200, {});
  // The held-back answer is handed to Farewell with the socket and the remaining wait, clamped to
  // zero if the due time has passed. Farewell's callback later clears active and calls Forget, so
  // Serve must return without doing either.
  if (w.Deferred()) {
    const auto wait = w.SendAt() - Clock::now();
    Farewell(socket.release(), w.TakeDeferred(), std::max(wait, Clock::duration::zero()),
             limits.io_timeout, [this, conn] {
               SetActive(conn, false);
               Forget(conn);
             });
    return Next::kDeferred;
  }
  return w.KeepAlive() ? Next::kKeep : Next::kClose;
}

// Sets shutdown_state before taking the lock so that new answers already announce close, and
// setting stopping ends the accept loop. It waits at most stop_timeout for running requests, then
// shuts down the descriptors of idle connections to wake their waits. The error reports a timeout
// that passed with requests still running.
verrors::Error Server::Stop() {
  auto& s = *impl_;
  s.shutdown_state.store(true);
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    // Wakes a blocked accept; the serving loop then closes the listener.
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  }
  s.changed.notify_all();
  const bool finished =
      s.changed.wait_for(lock, s.limits.stop_timeout, [&] { return s.active == 0; });
  for (const auto& c : s.connections) {
    // Active connections are not cut off: they finish their request and then leave once they see
    // shutdown_state.
    if (!c.active) ::shutdown(c.fd, SHUT_RDWR);
  }
  if (!finished) return verrors::Error::Plain("context deadline exceeded");
  return {};
}

}  // namespace velmor::api
