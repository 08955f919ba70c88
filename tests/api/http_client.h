/*
 * Speaks HTTP/1.1 to a loopback port over one TCP connection for tests. HttpClient connects on the
 * first send, writes each request exactly as given and parses each response into an HttpResponse.
 * Received bytes that have not been consumed stay in buffer_, so consecutive Read calls on a
 * keep-alive connection split the stream into responses. Fill is the only place that receives; it
 * also records whether the peer ended the connection. Do pairs one Send with one Read, and Close
 * drops both the buffer and the closed flag, so a reconnect starts clean.
 */
#pragma once
// A bare HTTP/1.1 client for tests: one keep-alive connection to a loopback
// port, requests sent as given (the target is not normalised).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <strings.h>
#include <map>
#include <optional>
#include <string>

namespace velmor::testing {

// A default-constructed value, with status 0, is what Read returns when no complete response
// arrived. Has and Header must be given lower-case names because Read lower-cases the keys; an
// absent header reads as "".
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A free loopback port at the time of the call.
inline int FreePort() {
  // Binding to port 0 lets the kernel pick a free port, getsockname reads that port back, and
  // closing the socket releases it for the caller to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class HttpClient {
 public:
  // `source`: the loopback address to connect from (any of 127.0.0.0/8), to
  // stand for another client host; empty for the system's choice.
  explicit HttpClient(int port, std::string source = {})
      : port_(port), source_(std::move(source)) {}
  ~HttpClient() { Close(); }

  bool Connect() {
    // A reconnect first drops the old socket and any bytes still buffered from it.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // With a 15 s receive time-out, recv fails with EAGAIN/EWOULDBLOCK instead of blocking, and
    // Fill does not count that as the peer closing.
    timeval tv{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Binding before connect fixes the source address; the zero port in `from` leaves the choice
    // of port to the kernel.
    if (!source_.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    peer_closed_ = false;
    buffer_.clear();
  }

  bool SendRaw(const std::string& data) {
    // Connects on demand, so a fresh client or one after Close needs no explicit Connect.
    if (fd_ < 0 && !Connect()) return false;
    for (std::size_t sent = 0; sent < data.size();) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
      // the test process.
      const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends a request; `headers` are full lines without CRLF.
  bool Send(const std::string& method, const std::string& target, const std::string& body = {},
            const std::vector<std::string>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // A POST always announces its length, so an empty POST body still sends "Content-Length: 0".
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return SendRaw(req + "\r\n" + body);
  }

  // Reads one response; status 0 when the connection ended first.
  HttpResponse Read(bool head = false) {
    HttpResponse r;
    std::size_t end;
    // Keeps receiving until a whole head is buffered; any bytes after it stay for the body or the
    // next response.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    const std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 204 No Content" the characters at offsets 9 to 11 are "204".
    r.status = std::atoi(head_text.substr(9, 3).c_str());
    // Each header line starts two past a CRLF. The last line has no CRLF after it, so `next` is
    // npos and substr takes the rest of the head.
    std::size_t pos = head_text.find("\r\n");
    while (pos != std::string::npos) {
      const auto next = head_text.find("\r\n", pos + 2);
      const std::string line = head_text.substr(pos + 2, next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header name keeps only its last value; the value starts at the first
        // non-space after the colon.
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
    // A HEAD response has no body even when it announces one, so `head` skips both the chunked and
    // the Content-Length reading.
    if (!head && r.Header("transfer-encoding") == "chunked") {
      // When the chunked body does not complete, the caller gets status 0, although the head has
      // already been consumed from the buffer.
      if (!ReadChunked(r.body)) return HttpResponse{};
      return r;
    }
    const std::size_t length =
        r.Has("content-length") && !head ? std::stoul(r.Header("content-length")) : 0;
    while (buffer_.size() < length) {
      if (!Fill()) return HttpResponse{};
    }
    // Bytes past the announced length stay buffered for the next Read.
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // False once the peer has ended the connection; a read that timed out leaves it open.
  bool Open() const { return fd_ >= 0 && !peer_closed_; }

  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& body = {}, const std::vector<std::string>& headers = {}) {
    // A failed send yields status 0, the same as a connection that ended before answering.
    if (!Send(method, target, body, headers)) return {};
    return Read(method == "HEAD");
  }

 private:
  // A chunked body, decoded; trailers are skipped.
  bool ReadChunked(std::string& body) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      // The size line is hexadecimal, so "1a" means 26 bytes; stoul stops at the first non-hex
      // character, so a chunk extension after the size is ignored.
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (size == 0) {
        // After the zero-size chunk, trailer lines are dropped until an empty line, which is a
        // CRLF at offset 0; that final CRLF is erased as well.
        while ((eol = buffer_.find("\r\n")) != 0) {
          if (eol != std::string::npos) {
            buffer_.erase(0, eol + 2);
          } else if (!Fill()) {
            return false;
          }
        }
        buffer_.erase(0, 2);
        return true;
      }
      // Waits until the chunk's data and the CRLF that ends it are both buffered.
      while (buffer_.size() < size + 2) {
        if (!Fill()) return false;
      }
      body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }

  bool Fill() {
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 is an orderly close. Any error other than the receive time-out also counts
    // as closed, so Open reports false afterwards.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peer_closed_ = true;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  std::string source_;
  int fd_ = -1;
  bool peer_closed_ = false;  // the peer ended the connection (not a read time-out)
  std::string buffer_;
};

}  // namespace velmor::testing
