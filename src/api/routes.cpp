/*
 * Assembles the service's router and dispatches its matches. Routes without a session check come
 * first: the static page under /main, API docs under /docs, a redirect from "/", metrics, health
 * and version. After them comes every /v1 route from the table, each wrapped by V1 with its right,
 * body limit and body mode. Dispatch turns a Match into a 404 or a 405, or stores the route
 * pattern and vars on the request and calls the handler. The Server header is added only on that
 * last path.
 */
#include "api/routes.h"

#include "api/handlers.h"
#include "api/middleware.h"
#include "api/rights.h"
#include "api/static_files.h"
#include "db/db.h"
#include "metrics/metrics.h"
#include "request/request.h"
#include "request/url.h"

namespace velmor::api {
namespace {

using Handler = void (*)(request::Request&);

struct V1Route {
  std::vector<std::string> methods;  // empty: any method
  std::string_view path;             // below /v1
  Handler handler;
  Right right;
  std::size_t body_limit = kDefaultBodyLimit;
  BodyMode body_mode = BodyMode::kWhole;
  bool secret_body = false;  // carries a password: only the body's length is logged
};

// The /v1 route table, tried in this order.
const std::vector<V1Route>& V1Routes() {
  // Built once, on the first call, as a function-local static. Order matters where paths share a
  // segment count: DELETE /v1/groups/token skips the GET-only /groups/token and matches
  // /groups/{payload} with payload "token".
  static const std::vector<V1Route> routes = {
      {{"GET"}, "/scheme", HandlerGetScheme, Right::kRead},
      {{"POST"}, "/scheme/device_info/circle/{circle_id}", HandlerUpdateInfo, Right::kWrite},
      {{"POST"},
       "/scheme/device_info/circle/{circle_id}/device/{device_id}",
       HandlerUpdateInfo,
       Right::kWrite},
      {{"POST"},
       "/scheme/device_info/circle/{circle_id}/device/{device_id}/port/{port_id}",
       HandlerUpdateInfo,
       Right::kWrite},
      {{"POST"}, "/scheme/circle", HandlerCircleUpdate, Right::kWrite},
      {{"GET"}, "/scheme/circle/{circle_id}", HandlerCircleGet, Right::kRead},
      {{"DELETE"}, "/scheme/circle/{circle_id}", HandlerCircleDel, Right::kWrite},
      {{"GET"}, "/scheme/circle/{circle_id}/update", HandlerCircleUpdateDevices, Right::kConfigure},
      {{"DELETE"},
       "/scheme/circle/{circle_id}/delete/{device_id}",
       HandlerCircleDeleteDevice,
       Right::kConfigure},
      {{"POST"}, "/commands", HandlerDeviceRunCommand, Right::kRead},
      {{"GET"},
       "/commands/static/q/{circle_id}/{device_id}/amplitude_lf/{port_id}",
       HandlerQAmplitudeLFRequest,
       Right::kRead},
      {{"GET"},
       "/commands/static/q/{circle_id}/{device_id}/amplitude_hf/{port_id}",
       HandlerQAmplitudeHFRequest,
       Right::kRead},
      {{"GET"},
       "/commands/static/{circle_id}/{device_id}/firmware",
       HandlerFirmwareRequest,
       Right::kRead},
      {{"GET"},
       "/commands/static/s/{circle_id}/{device_id}/signal_to_threshold",
       HandlerSSignalToThresholdRequest,
       Right::kRead},
      {{"GET"},
       "/commands/static/s/{circle_id}/{device_id}/signal_strength",
       HandlerSSignalStrengthRequest,
       Right::kRead},
      {{"GET"},
       "/commands/static/t/{circle_id}/{device_id}/amplitude/{port_id}",
       HandlerTAmplitudeRequest,
       Right::kRead},
      {{"POST"},
       "/commands/static/t/{circle_id}/{device_id}/flank/{port_id}",
       HandlerTSetFlankDisabled,
       Right::kWrite},
      {{"GET"},
       "/commands/static/t/{circle_id}/{device_id}/flank",
       HandlerTGetFlankDisabled,
       Right::kRead},
      {{"GET"}, "/events", HandlerGetEvents, Right::kRead},
      {{"DELETE"}, "/events", HandlerDelEvents, Right::kWrite},
      {{"POST"}, "/groups", HandlerGroupPut, Right::kConfigure},
      {{"GET"}, "/groups", HandlerGroupGetAll, Right::kConfigure},
      {{"GET"}, "/groups/id/{payload}", HandlerGroupIDGet, Right::kConfigure},
      {{"GET"}, "/groups/name/{payload}", HandlerGroupNameGet, Right::kConfigure},
      {{"GET"}, "/groups/token", HandlerGroupTokenGet, Right::kToken},
      {{"DELETE"}, "/groups/{payload}", HandlerGroupDel, Right::kConfigure},
      // Read suffices for one's own record; the handler demands configure for another's.
      {{"POST"}, "/users", HandlerUserPut, Right::kRead, kDefaultBodyLimit, BodyMode::kWhole, true},
      {{"GET"}, "/users", HandlerUserGetAll, Right::kConfigure},
      {{"GET"}, "/users/id/{payload}", HandlerUserIDGet, Right::kConfigure},
      {{"GET"}, "/users/name/{payload}", HandlerUserNameGet, Right::kConfigure},
      {{"GET"}, "/users/token", HandlerUserTokenGet, Right::kToken},
      {{"POST"}, "/login", HandlerLogin, Right::kNone, kDefaultBodyLimit, BodyMode::kWhole, true},
      {{"POST"}, "/login/renew", HandlerLoginRenew, Right::kToken},
      {{"GET"}, "/options/{circle_id}/{device_id}", HandlerOptionsGet, Right::kRead},
      // Parameter files come as uploads; larger ones are refused before they are read.
      {{"POST"},
       "/options/{circle_id}/{device_id}",
       HandlerOptionsSet,
       Right::kWrite,
       kOptionsBodyLimit},
      // Update packages and backup archives are streamed to a temporary file.
      {{"POST"},
       "/service/update",
       HandlerServiceSelfUpdate,
       Right::kConfigure,
       kUploadBodyLimit,
       BodyMode::kStreamed},
      {{"GET"}, "/datetime", HandlerGetDateTime, Right::kRead},
      {{"POST"}, "/datetime", HandlerSetDateTime, Right::kConfigure},
      {{"GET"}, "/logs/users", HandlerGetUsersLogs, Right::kRead},
      {{"GET"}, "/logs/system", HandlerGetSystemLogs, Right::kRead},
      {{"DELETE"}, "/logs/system", HandlerDelSystemLogs, Right::kWrite},
      {{"GET"}, "/alarms", HandlerGetAlarms, Right::kRead},
      {{"POST"}, "/alarms/ack", HandlerAckAlarms, Right::kWrite},
      {{"POST"}, "/alarms/shelve", HandlerShelveAlarm, Right::kWrite},
      {{"POST"}, "/alarms/unshelve", HandlerUnshelveAlarm, Right::kWrite},
      {{}, "/ws/events/{token}", WsEventsEndPoint, Right::kRead},
      {{}, "/ws/logs/{token}", WsLogs, Right::kRead},
      {{"GET"}, "/system/info", HandlerSystemInfo, Right::kRead},
      {{"GET"}, "/system/serial", HandleGetActiveSerialPorts, Right::kRead},
      {{"GET"}, "/service/backup", HandlerServiceBackup, Right::kConfigure},
      {{"POST"},
       "/service/restore",
       HandlerServiceRestore,
       Right::kConfigure,
       kUploadBodyLimit,
       BodyMode::kStreamed},
      {{"GET"}, "/service/mode/{action}/{type}/{id}", HandlerServiceMode, Right::kConfigure},
      {{"GET"}, "/service/restart", HandlerServiceRestart, Right::kConfigure},
      {{"GET"}, "/service/shutdown", HandlerServiceShutdown, Right::kConfigure},
      {{"GET", "POST"}, "/service/logs/{type}/{level}", HandlerSetSystemLog, Right::kConfigure},
  };
  return routes;
}

constexpr std::string_view kV1Prefix = "/v1";

// The operator page loads its scripts and styles as files of its own origin
// and talks only to this service; nothing inline runs, nothing frames it.
// Images and fonts the build inlines come as data: URLs; downloads as blob: URLs.
constexpr std::string_view kMainContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

// Request ID, session check, the right, the body, the request layer, the
// handler. The body is read only for a caller that may use the route.
RawHandler V1(const V1Route& route) {
  // The lambda copies the handler, right and flag, so it does not depend on the table entry after
  // registration.
  return [handler = route.handler, right = route.right, secret = route.secret_body](
             request::ResponseWriter& w, request::HttpRequest& r) {
    // Set first, before any middleware runs on the request.
    r.secret_body = secret;
    MiddlewareRequestID(r);
    if (!MiddlewareSessionToken(w, r)) return;
    // The right is checked before the body is read, so a refused caller's upload is never read.
    if (!HasRight(r, right)) {
      // UserCan is called here only to log the refusal and send the 403.
      request::Request refused(w, r);
      UserCan(refused, right);
      return;
    }
    // A true return from read_body ends the request without the handler; a route without a reader
    // goes straight on.
    if (r.read_body && r.read_body()) return;
    request::Request req(w, r);
    handler(req);
  };
}

// Returns 503 once the shutdown flag is set, 500 when the database check fails, and no content
// otherwise; a null flag skips the shutdown test.
void HandlerHealth(const std::atomic<bool>* shutdown, request::Request& r) {
  if (shutdown && shutdown->load()) return r.Finish(503, "We have shutdown");
  if (auto err = db::Check()) {
    return r.FinishVelmorError(
        500, verrors::VelmorError::New()
                 .Type(verrors::kDatabaseError)
                 .Messagef("unable to check database connection: %s", err.String()));
  }
  r.FinishNoContent();
}

// The decoded path without a prefix; nothing when the escaped path does not start with it.
std::optional<std::string> StripPrefix(const request::HttpRequest& r, std::string_view prefix) {
  // The prefix is compared on the escaped path, so an escaped spelling of the prefix does not
  // match.
  const auto raw = r.RawPath();
  if (!raw.starts_with(prefix)) return std::nullopt;
  // Yields nothing when the remainder does not decode, which the callers answer with 404.
  return request::PercentDecode(raw.substr(prefix.size()));
}

}  // namespace

Router BuildRouter(const RouterConfig& config) {
  Router router;
  // "/main" alone leaves an empty path for ServeStatic; "/main/app.js" leaves "/app.js".
  router.HandlePrefix("/main", [root = config.static_destination](auto& w, auto& r) {
    const auto path = StripPrefix(r, "/main");
    if (!path) return WriteNotFound(w);
    w.SetHeader("Content-Security-Policy", std::string(kMainContentSecurityPolicy));
    ServeStatic(w, r, root, *path);
  });
  // The pattern splits into two empty segments, so it matches only the exact path "/".
  router.Handle({}, "/", [](request::ResponseWriter& w, request::HttpRequest&) {
    w.SetHeader("Location", "/main");
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(301, "<a href=\"/main\">Moved Permanently</a>.\n\n");
  });
  router.HandlePrefix("/docs", [root = config.swagger_destination](auto& w, auto& r) {
    // Nothing is stripped, so the docs root receives the whole decoded path, including "/docs".
    const auto path = StripPrefix(r, "");
    if (!path) return WriteNotFound(w);
    ServeStatic(w, r, root, *path);
  });
  router.Handle({}, "/metrics", [](request::ResponseWriter& w, request::HttpRequest&) {
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    (void)w.Write(200, metrics::Expose());
  });
  router.Handle({}, "/health", [shutdown = config.shutdown_state](auto& w, auto& r) {
    request::Request req(w, r);
    HandlerHealth(shutdown, req);
  });
  router.Handle({}, "/version", [info = config.info](auto& w, auto& r) {
    request::Request req(w, r);
    // The info string goes in as an argument to "%s", so it is never read as a format.
    req.FinishOK("%s", info);
  });
  // Registered after the fixed routes; each path gets the prefix, so "/scheme" becomes
  // "/v1/scheme".
  for (const auto& route : V1Routes()) {
    router.Handle(route.methods, std::string(kV1Prefix) + std::string(route.path), V1(route),
                  route.body_limit, route.body_mode);
  }
  return router;
}

void Dispatch(Router::Match match, request::ResponseWriter& w, request::HttpRequest& r) {
  switch (match.kind) {
    case Router::Match::Kind::kNotFound:
      return WriteNotFound(w);
    case Router::Match::Kind::kMethodNotAllowed:
      (void)w.Write(405, {});
      return;
    case Router::Match::Kind::kFound:
      break;
  }
  // The pattern, not the concrete path, is stored as the route, so "/v1/scheme/circle/7" is
  // recorded as "/v1/scheme/circle/{circle_id}".
  r.route = match.entry->pattern;
  r.vars = std::move(match.vars);
  w.SetHeader("Server", std::string(kServerHeader));
  match.entry->handler(w, r);
}

}  // namespace velmor::api
