// The bodies of the POST routes, through the request layer and the handler
// the route runs, as a caller with every right. There is no database and no
// scheme, so each handler goes as far as its body takes it before it needs
// one. Input: the route (an index into the router's POST routes), a line
// per path variable, a byte choosing JSON or a multipart upload where the
// route takes both, then the body.
#include <map>

#include "api/handlers.h"
#include "api/routes.h"
#include "fuzz.h"
#include "processors/alarms/alarms.h"
#include "processors/api/token.h"

using namespace velmor;

namespace {

using Handler = void (*)(request::Request&);

// Every POST route of the router, with the handler it runs. A route whose
// body another target reads, or that takes none, has no handler here.
const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"/v1/scheme/device_info/circle/{circle_id}", api::HandlerUpdateInfo},
      {"/v1/scheme/device_info/circle/{circle_id}/device/{device_id}", api::HandlerUpdateInfo},
      {"/v1/scheme/device_info/circle/{circle_id}/device/{device_id}/port/{port_id}",
       api::HandlerUpdateInfo},
      {"/v1/scheme/circle", api::HandlerCircleUpdate},
      {"/v1/commands", api::HandlerDeviceRunCommand},
      {"/v1/commands/static/t/{circle_id}/{device_id}/flank/{port_id}",
       api::HandlerTSetFlankDisabled},
      {"/v1/groups", api::HandlerGroupPut},
      {"/v1/users", api::HandlerUserPut},
      {"/v1/login", api::HandlerLogin},
      {"/v1/login/renew", nullptr},  // no body; renews the caller's token
      {"/v1/alarms/ack", api::HandlerAckAlarms},
      {"/v1/alarms/shelve", api::HandlerShelveAlarm},
      {"/v1/alarms/unshelve", api::HandlerUnshelveAlarm},
      {"/v1/options/{circle_id}/{device_id}", api::HandlerOptionsSet},
      // With no date program on the search path, a good time is refused after parsing.
      {"/v1/datetime", api::HandlerSetDateTime},
      {"/v1/service/update", nullptr},               // update_package
      {"/v1/service/restore", nullptr},              // restore_archive
      {"/v1/service/logs/{type}/{level}", nullptr},  // no body; changes the log levels
  };
  return handlers;
}

// The POST routes in the router's order; a POST route missing above stops the
// target, so a new route cannot go unfuzzed.
const std::vector<std::string>& PostRoutes() {
  static const std::vector<std::string> routes = [] {
    std::vector<std::string> out;
    const std::string table = api::BuildRouter({}).Table();
    fuzz::Input lines(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
    while (!lines.Empty()) {
      const auto line = lines.Until('\n');
      const auto space = line.find(' ');
      const auto methods = line.substr(0, space);
      if (methods.find("POST") == std::string_view::npos) continue;
      const auto path = std::string(line.substr(space + 1));
      fuzz::Require(Handlers().contains(path));
      if (Handlers().at(path)) out.push_back(path);
    }
    return out;
  }();
  return routes;
}

class Writer : public request::ResponseWriter {
 public:
  void SetHeader(std::string, std::string) override {}
  verrors::Error Write(int status, std::string_view) override {
    fuzz::Require(!written_ && status >= 200 && status < 600);
    written_ = true;
    return {};
  }
  bool Written() const override { return written_; }
  void DelayAnswer(std::chrono::steady_clock::duration) override {}

 private:
  bool written_ = false;
};

std::shared_ptr<const processors::api::Token> Caller() {
  auto group = std::make_shared<types::auth::Group>();
  group->Name = "fuzz";
  group->CanRead = group->CanWrite = group->CanConfigure = true;
  auto user = std::make_shared<types::auth::User>();
  user->Name = "fuzz";
  user->SetGroup(group);
  auto token = std::make_shared<processors::api::Token>();
  token->UserName = user->Name;
  token->User = user;
  return token;
}

constexpr std::string_view kBoundary = "fuzzboundary";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  // The alarm routes act on the process's alarm list: one in memory, no database.
  static const bool alarms_ready = !processors::alarms::Init(nullptr);
  fuzz::Require(alarms_ready);
  fuzz::Input in(data, size);
  const auto& routes = PostRoutes();
  const std::string& route = routes[in.Byte() % routes.size()];

  request::HttpRequest http;
  http.method = "POST";
  http.proto = "HTTP/1.1";
  http.remote_addr = "127.0.0.1:1";
  http.route = route;
  std::string target;
  for (std::size_t at = 0; at < route.size();) {
    const auto open = route.find('{', at);
    target += route.substr(at, open - at);
    if (open == std::string::npos) break;
    const auto close = route.find('}', open);
    const std::string value(in.Until('\n'));
    http.vars.emplace_back(route.substr(open + 1, close - open - 1), value);
    target += value;
    at = close + 1;
  }
  http.target = target;
  http.headers.push_back(
      {"Content-Type", in.Byte() & 1 ? "multipart/form-data; boundary=" + std::string(kBoundary)
                                     : "application/json"});
  http.body = std::string(in.Rest());
  http.ctx.values["request_id"] = "fuzz";
  http.ctx.login = Caller();

  Writer w;
  request::Request r(w, http);
  Handlers().at(route)(r);
  fuzz::Require(w.Written());
  return 0;
}
