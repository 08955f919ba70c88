#pragma once
// One HTTP exchange as the server hands it to the middlewares and handlers,
// free of the HTTP library's types.
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "verrors/verrors.h"

namespace velmor::request {

struct Header {
  std::string name;
  std::string value;
};

// The request-context keys of the request layer ("request_id",
// "session_token"), kept apart from other values such as the login.
using ContextKey = std::string;

struct Context {
  std::map<ContextKey, std::string, std::less<>> values;
  // The decoded session token the session check stored ("login").
  std::any login;

  // The text stored under `key`, or empty text.
  std::string FetchString(std::string_view key) const;
};

// Takes the next piece of a streamed body; an error stops the stream.
using BodySink = std::function<verrors::Error(std::string_view)>;
// Hands a whole body to the sink piece by piece.
using BodyProducer = std::function<verrors::Error(const BodySink&)>;

// The error of a streamed request body that passes its route's cap.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
bool IsBodyTooLarge(const verrors::Error& err);

struct HttpRequest {
  std::string method;
  std::string target;  // the raw request target, query included
  std::string host;
  std::string proto;  // "HTTP/1.1"
  std::string remote_addr;
  std::vector<Header> headers;
  std::string body;
  // Set while a body is still to come: reads it into `body`. The /v1 routes
  // call it only after the session check and the right, so that a stranger
  // cannot hold a connection by sending a body slowly. An error means the
  // exchange is over (answered or dropped) and the handler must not run.
  std::function<verrors::Error()> read_body;
  // Upload routes get their body here instead of in `body`: read from the
  // connection as the handler takes it, never held whole. Empty otherwise.
  BodyProducer body_stream;
  // The body carries credentials: log lines give its length, never its text.
  bool secret_body = false;
  std::string route;  // the matched route's template with its prefix; empty when none
  std::vector<std::pair<std::string, std::string>> vars;  // path variables, decoded
  Context ctx;

  // The first header of that name (any letter case), or empty text.
  std::string_view HeaderValue(std::string_view name) const;
  // The path variable, or empty text.
  std::string_view Var(std::string_view name) const;
  // The target without its query, still escaped.
  std::string_view RawPath() const;
  // The query without '?', still escaped.
  std::string_view RawQuery() const;
};

// The answer side of an exchange. Headers set before Write go out with it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Sends the status, the headers and the whole body; an error when the
  // client is gone. Only one Write per exchange.
  virtual verrors::Error Write(int status, std::string_view body) = 0;
  virtual bool Written() const = 0;
  // The next answer goes out no sooner than `delay` from now, and the
  // connection closes after it. The server's writer sends it from a timer,
  // so the caller returns at once; this default waits on the caller.
  virtual void DelayAnswer(std::chrono::steady_clock::duration delay) {
    std::this_thread::sleep_for(delay);
  }

  // The sink's error means the client is gone.
  using BodySink = request::BodySink;
  using BodyProducer = request::BodyProducer;
  // Sends the status and the headers, then the body piece by piece as
  // `produce` hands it to the sink, so that a long answer is never held
  // whole. Counts as the exchange's one Write. This default collects the body.
  virtual verrors::Error WriteStream(int status, const BodyProducer& produce) {
    std::string body;
    if (auto err = produce([&](std::string_view piece) {
          body.append(piece);
          return verrors::Error();
        })) {
      return err;
    }
    return Write(status, body);
  }
  // Hands the connection over to another protocol: a descriptor of the
  // socket, which the caller owns from then on, or -1 when this exchange
  // cannot give one. Counts as the exchange's one Write.
  virtual int Hijack() { return -1; }
};

// The target with the token of a "/v1/ws/<stream>/<token>" path replaced by
// "{token}", for log lines and metric labels; other targets unchanged.
std::string MaskToken(std::string_view target);

}  // namespace velmor::request
