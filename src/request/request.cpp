/*
 * Keeps one process-wide Settings (a logger and two hooks) that the setters replace and every
 * Request reads, and implements Request's log fields and finishing operations. A Request calls the
 * request hook when it is built. Each finishing operation writes through the ResponseWriter and
 * logs the outcome at a level that fits the status. Done then calls the response hook with the
 * route, the status and the elapsed time, after a successful write in every case and after a
 * failed one in FinishText and FinishNoContent. Bodies reach log lines only when shorter than
 * kMaxLoggedBody, and with their password or token member removed.
 */
#include "request/request.h"

#include <cmath>

#include "request/url.h"

namespace velmor::request {
namespace {

struct Settings {
  std::shared_ptr<logging::Logger> logger;
  RequestHook on_request = [](std::string_view) {};
  ResponseHook on_response = [](std::string_view, int, util::Duration) {};
};

Settings& Current() {
  // The static initializer runs only once, on first use, however many threads reach it.
  static Settings* s = [] {
    auto* s = new Settings();  // lives until the process ends
    s->logger = std::make_shared<logging::Logger>();
    s->logger->SetFormatter({});
    return s;
  }();
  return *s;
}

// JSON numbers have no infinity or NaN; the encoder would write null.
bool Encodable(const util::Json& j) {
  // Example: {"a":[1,NaN]} fails at the array's second element; integers, strings and other
  // non-float values always pass.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (!Encodable(v)) return false;
    }
  }
  return true;
}

}  // namespace

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  // An empty pointer or hook is ignored, so Settings never holds an unusable one.
  if (logger) Current().logger = std::move(logger);
}
void SetRequestHook(RequestHook hook) {
  if (hook) Current().on_request = std::move(hook);
}
void SetResponseHook(ResponseHook hook) {
  if (hook) Current().on_response = std::move(hook);
}

std::string WithoutMember(std::string_view body, std::string_view member) {
  // A quick text test comes first: a body that does not contain the member's name at all is
  // returned without parsing.
  if (body.find(member) == std::string_view::npos) return std::string(body);
  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so such
  // bodies come back unchanged; only a top-level member is erased before re-serializing.
  auto j = util::Json::parse(body, nullptr, false);
  if (!j.is_object()) return std::string(body);
  j.erase(std::string(member));
  return util::Dump(j);
}

Request::Request(ResponseWriter& w, HttpRequest& r)
    : w_(w), r_(r), begin_(std::chrono::steady_clock::now()) {
  // The hook runs before any logging, so every request is counted even when debug logging is off.
  Current().on_request(r_.route);
  if (Enabled(logging::Level::kDebug)) Log().Debug("Request");
}

logging::Entry Request::Log() const {
  // Built afresh on each call, so "duration" is the time elapsed at this log line, not at the end
  // of the request.
  auto e = Current()
               .logger->WithField("method", r_.method)
               .WithField("host", r_.host)
               .WithField("proto", r_.proto)
               .WithField("remote_addr", r_.remote_addr)
               .WithField("request_uri", MaskToken(r_.target))
               .WithField("route", r_.route)
               .WithField("duration", util::FormatDuration(Elapsed()));
  if (r_.secret_body) {
    // A body that is not JSON (truncated, form-encoded) cannot have its
    // password member taken out, so none of it is written.
    e = std::move(e).WithField("request_body_length", r_.body.size());
  } else if (!r_.body.empty() && r_.body.size() < kMaxLoggedBody) {
    // Only a body shorter than kMaxLoggedBody is logged, and a top-level "password" member is
    // removed first.
    e = std::move(e).WithField("request_body", WithoutMember(r_.body, "password"));
  }
  if (auto id = r_.ctx.FetchString("request_id"); !id.empty()) {
    e = std::move(e).WithField("request_id", id);
  }
  if (auto q = r_.RawQuery(); !q.empty()) {
    // The query is parsed and re-encoded sorted by key, so equal queries log the same way;
    // malformed pairs are dropped.
    e = std::move(e).WithField("query_args", EncodeQuery(ParseQuery(q)));
  }
  return e;
}

Value Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(r_.RawQuery())) {
    // The first argument of that name wins; a missing one gives an empty Value.
    if (k == name) return Value(std::move(v));
  }
  return Value();
}

bool Request::Enabled(logging::Level level) const {
  return Current().logger->IsLevelEnabled(level);
}

void Request::Done(int status) { Current().on_response(r_.route, status, Elapsed()); }

void Request::FinishText(int status, logging::Level level, std::string text) {
  // Done runs after either branch, so the response hook sees the exchange even when the write
  // failed.
  if (auto err = w_.Write(status, text)) {
    Log().Warnf("Unable to write data: %s", err.String());
  } else {
    if (Enabled(level)) Log().WithField("status", status).Log(level, "Response: " + text);
  }
  Done(status);
}

void Request::FinishNoContent() {
  if (auto err = w_.Write(204, {})) {
    Log().Warnf("Unable to write data: %s", err.String());
  } else {
    if (Enabled(logging::Level::kInfo)) Log().WithField("status", 204).Info("Response no content");
  }
  Done(204);
}

void Request::FinishJSON(int status, const util::Json& value) {
  // A NaN or an infinity anywhere turns the answer into a 500 text through FinishError, which
  // calls Done itself; hence the early return.
  if (!Encodable(value)) {
    const std::string text = "Unable to marshal response data: json: unsupported value: NaN or Inf";
    Log().Error(text);
    FinishError("%s", text);
    return;
  }
  const std::string body = util::Dump(value);
  // Set before Write, which sends the headers together with the body.
  w_.SetHeader("Content-Type", "application/json");
  if (auto err = w_.Write(status, body)) {
    Log().Warnf("Unable to write data: %s", err.String());
    return;
  }
  // The log level follows the status: 201 logs at info, 404 at warn and 503 at error.
  const auto level = status < 300   ? logging::Level::kInfo
                     : status < 500 ? logging::Level::kWarn
                                    : logging::Level::kError;
  if (Enabled(level)) {
    auto e = Log().WithField("status", status);
    if (body.size() < kMaxLoggedBody)
      e = std::move(e).WithField("body", WithoutMember(body, "token"));
    e.Log(level, "Response");
  }
  Done(status);
}

void Request::FinishStream(int status, std::string_view content_type, const BodyProducer& produce) {
  w_.SetHeader("Content-Type", std::string(content_type));
  if (auto err = w_.WriteStream(status, produce)) {
    // A failure of ours (the database, say) is an error; a client gone, as
    // in the other answers, a warning.
    Log().WithError(err).Log(err.AsVelmorError() ? logging::Level::kError : logging::Level::kWarn,
                             "Answer cut short");
    return;
  }
  if (Enabled(logging::Level::kInfo)) Log().WithField("status", status).Info("Response");
  Done(status);
}

void Request::FinishFile(int status, std::string_view file_name, std::string_view content_type,
                         std::string_view bytes) {
  // Both headers are set before Write, which sends them with the bytes.
  w_.SetHeader("Content-Disposition", util::Sprintf("attachment; filename=%s", file_name));
  w_.SetHeader("Content-Type", std::string(content_type));
  if (auto err = w_.Write(status, bytes)) {
    Log().Warnf("Unable to write data as file: %s", err.String());
    return;
  }
  if (Enabled(logging::Level::kInfo)) Log().WithField("status", status).Info("Response");
  Done(status);
}

}  // namespace velmor::request
