// The router, the request target and its query. Input: the method line, then
// the request target. The target is routed the way the server routes it,
// its query is read the way handlers read it and logged the way the request
// layer logs it.
#include <algorithm>

#include "api/routes.h"
#include "fuzz.h"
#include "request/url.h"

using namespace velmor;

namespace {

class Writer : public request::ResponseWriter {
 public:
  void SetHeader(std::string, std::string) override {}
  verrors::Error Write(int, std::string_view) override { return {}; }
  bool Written() const override { return false; }
};

// A path variable is one whole, non-empty segment.
void CheckVars(const api::Router::Match& match) {
  if (match.kind != api::Router::Match::Kind::kFound) return;
  for (const auto& [name, value] : match.vars) {
    fuzz::Require(match.entry->pattern.find("{" + name + "}") != std::string::npos);
    fuzz::Require(!value.empty() && value.find('/') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const api::Router router = api::BuildRouter({});
  fuzz::Input in(data, size);
  request::HttpRequest http;
  http.method = std::string(in.Until('\n'));
  http.target = std::string(in.Rest());
  CheckVars(router.Find(http.method, http.RawPath()));
  (void)request::MaskToken(http.target);

  // Escaping and reading back gives the arguments again, ordered by name.
  auto args = request::ParseQuery(http.RawQuery());
  auto again = request::ParseQuery(request::EncodeQuery(args));
  std::stable_sort(args.begin(), args.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  fuzz::Require(again == args);
  for (const auto& [name, value] : args) {
    const request::Value v(value);
    (void)v.MustBool();
    (void)v.MustTime().Format();
    fuzz::Require(request::PercentDecode(request::QueryEscape(name), true) == name);
  }

  Writer w;
  request::Request r(w, http);
  (void)r.QueryValue("begin");
  r.Log().Debug("Routed");
  return 0;
}
