#pragma once
// The request layer every endpoint handler wraps around its exchange: one set
// of log fields for every line about the request, a few fixed answer shapes,
// and the two hooks the HTTP metrics hang on.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/entry.h"
#include "logging/logger.h"
#include "request/http.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::request {

// Bodies this long or longer never reach a log line.
inline constexpr std::size_t kMaxLoggedBody = 1 << 20;

using RequestHook = std::function<void(std::string_view route)>;
using ResponseHook = std::function<void(std::string_view route, int status, util::Duration)>;

// Set once at start-up, before the server runs. Defaults: a text logger on
// standard error at info level, and hooks that do nothing. The hooks must be
// quick and safe to call from any thread; they run on the request's worker.
void SetLogger(std::shared_ptr<logging::Logger> logger);
void SetRequestHook(RequestHook hook);
void SetResponseHook(ResponseHook hook);

// A query-argument value.
struct Value : std::string {
  using std::string::string;
  Value(std::string s) : std::string(std::move(s)) {}
  // "1", "t", "T", "TRUE", "true", "True" are true; everything else false.
  bool MustBool() const;
  // RFC 3339, a bare date (midnight UTC) or Unix seconds (local zone); the
  // zero time for anything else and for 0.
  util::Time MustTime() const;
};

class Request {
 public:
  // New: notes the start, counts the request and logs it at debug level.
  Request(ResponseWriter& w, HttpRequest& r);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  logging::Entry Log() const;
  Value QueryValue(std::string_view name) const;
  const std::string& Body() const { return r_.body; }
  std::string_view Var(std::string_view name) const { return r_.Var(name); }
  const HttpRequest& Http() const { return r_; }
  HttpRequest& Http() { return r_; }
  const Context& Ctx() const { return r_.ctx; }
  // The answer side itself, for protocol upgrades, which bypass the
  // finishing operations below.
  ResponseWriter& Writer() { return w_; }
  // A header of the answer, sent with the finishing operation.
  void SetHeader(std::string name, std::string value) {
    w_.SetHeader(std::move(name), std::move(value));
  }

  template <typename... A>
  void FinishOK(std::string_view f, const A&... a) {
    FinishText(200, logging::Level::kInfo, util::Sprintf(f, a...));
  }
  template <typename... A>
  void FinishBadRequest(std::string_view f, const A&... a) {
    FinishText(400, logging::Level::kWarn, util::Sprintf(f, a...));
  }
  template <typename... A>
  void FinishError(std::string_view f, const A&... a) {
    FinishText(500, logging::Level::kError, util::Sprintf(f, a...));
  }
  template <typename... A>
  void Finish(int status, std::string_view f, const A&... a) {
    FinishText(status, logging::Level::kInfo, util::Sprintf(f, a...));
  }
  void FinishJSON(int status, const util::Json& value);
  // The error body {"message", "error_type", "payload"}.
  void FinishVelmorError(int status, const verrors::VelmorError& err) {
    FinishJSON(status, err.JSON());
  }
  void FinishNoContent();
  // Sends the status and the headers, then the body as `produce` hands it
  // over (see ResponseWriter::WriteStream). When `produce` fails the answer
  // ends there, unfinished: the client sees the connection close before the
  // body's end.
  void FinishStream(int status, std::string_view content_type, const BodyProducer& produce);
  void FinishFile(int status, std::string_view file_name, std::string_view content_type,
                  std::string_view bytes);

 private:
  void FinishText(int status, logging::Level level, std::string text);
  void Done(int status);
  bool Enabled(logging::Level level) const;
  util::Duration Elapsed() const { return std::chrono::steady_clock::now() - begin_; }

  ResponseWriter& w_;
  HttpRequest& r_;
  std::chrono::steady_clock::time_point begin_;
};

// The body as it may be logged: a JSON object loses its `member`; other
// bodies stay as they are.
std::string WithoutMember(std::string_view body, std::string_view member);

}  // namespace velmor::request
