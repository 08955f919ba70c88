// Live streams of events and log lines over WebSocket.
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "api/handlers.h"
#include "api/live_stream.h"
#include "api/rights.h"
#include "api/stream_slots.h"
#include "events/events.h"
#include "metrics/metrics.h"

namespace velmor::api {
namespace {

namespace http = boost::beast::http;

// Streams open now, on the metrics page.
void RegisterStreamGauge() {
  static std::once_flag once;
  // Upgrade calls this on every request, but call_once registers the gauge only once per process.
  std::call_once(once, [] {
    metrics::Default().AddCallback(
        std::string(metrics::kNamespace) + "_ws_streams", "Open WebSocket streams.",
        metrics::Kind::kGauge, {}, [] {
          // The callback reads LiveStreamsRunning each time the metrics are collected.
          return std::vector<metrics::Sample>{{{}, double(LiveStreamsRunning())}};
        });
  });
}

// Every stream of the process takes its place here.
StreamSlots& Slots() {
  // The slots are built on first use with default limits and are shared by every stream.
  static const auto slots = StreamSlots::New({});
  return *slots;
}

// The refusal of a stream past a cap, before the upgrade: 503 when the
// service has no place left, 429 when the user has taken its share.
void Refuse(request::Request& r, StreamSlots::Refusal why, const std::string& user) {
  const auto& limits = Slots().Limits();
  auto err = verrors::VelmorError::New().Type(kTooManyStreams);
  // Example: the total cap answers 503 with limits.total in the message, while the per-user cap
  // answers 429 naming the user.
  if (why == StreamSlots::Refusal::kTotal) {
    err.Messagef("at most %d live streams may be open at once", limits.total);
  } else {
    err.Messagef("at most %d live streams may be open at once for user %s", limits.per_user, user);
  }
  r.FinishVelmorError(why == StreamSlots::Refusal::kTotal ? 503 : 429, err);
}

void Upgrade(request::Request& r, LiveStreamKind kind) {
  RegisterStreamGauge();
  const auto& in = r.Http();
  // The request is copied into a Beast request so that Beast's is_upgrade can check the WebSocket
  // headers.
  http::request<http::empty_body> upgrade;
  upgrade.method_string(in.method);
  upgrade.target(in.target);
  upgrade.version(in.proto == "HTTP/1.0" ? 10 : 11);
  for (const auto& h : in.headers) upgrade.insert(h.name, h.value);
  if (!boost::beast::websocket::is_upgrade(upgrade)) {
    // A plain request without the upgrade headers gets 400, along with the protocol version the
    // endpoint speaks.
    r.SetHeader("Sec-Websocket-Version", "13");
    return r.FinishBadRequest("Bad Request");
  }
  const auto token = GetLoginToken(r);
  // A request without a login token takes its slot under the empty user name.
  const std::string user = token ? token->UserName : std::string();
  // The slot is taken before the socket is hijacked, so a refusal can still be answered over HTTP.
  auto slot = Slots().Take(user);
  if (!slot) return Refuse(r, slot.error(), user);
  // The slot moves into kind and travels with the stream.
  kind.hold = std::move(*slot);
  // After Hijack the HTTP layer no longer owns the socket; a negative descriptor answers with an
  // internal error instead.
  const int fd = r.Writer().Hijack();
  if (fd < 0) return r.FinishError("Internal Server Error");
  if (auto err = StartLiveStream(fd, upgrade, std::move(kind))) {
    // Once the socket is hijacked no HTTP answer is possible, so a failed upgrade is only logged
    // at debug level.
    r.Log().WithError(err).Debug("WebSocket upgrade failed");
  }
}

}  // namespace

void WsEventsEndPoint(request::Request& r) {
  // The event consumer's name is made unique with the current time in nanoseconds.
  Upgrade(r, {.consumer_name = "event_front_" + std::to_string(util::Time::Now().UnixNano()),
              .add = events::AddEventConsumer,
              .del = events::DelEventConsumer,
              .guard = recovery::Guard::kRecover});
}

void WsLogs(request::Request& r) {
  // A thread_local generator keeps each thread's random state apart.
  thread_local boost::uuids::random_generator uuids;
  Upgrade(r, {.consumer_name = "logs_" + boost::uuids::to_string(uuids()),
              .add = events::AddLogConsumer,
              .del = events::DelLogConsumer,
              .guard = recovery::Guard::kRestart});
}

}  // namespace velmor::api
