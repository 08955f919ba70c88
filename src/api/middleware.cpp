#include "api/middleware.h"

#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "logging/registry.h"
#include "options/options.h"
#include "processors/api/token.h"
#include "types/auth/user.h"
#include "types/model/data_model.h"
#include "util/format.h"

namespace velmor::api {
namespace {

using processors::api::Token;

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The CSPRNG never fails on Linux; a request ID needs uniqueness, not secrecy.
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool Forbid(request::ResponseWriter& w) {
  (void)w.Write(403, {});
  return false;
}

}  // namespace

void MiddlewareRequestID(request::HttpRequest& r) { r.ctx.values["request_id"] = NewUUID(); }

bool MiddlewareSessionToken(request::ResponseWriter& w, request::HttpRequest& r) {
  if (r.target == "/v1/login") return true;
  auto& log = logging::Main();
  std::string text;
  if (r.target.starts_with("/v1/ws/")) {
    const bool has_var =
        std::any_of(r.vars.begin(), r.vars.end(), [](const auto& v) { return v.first == "token"; });
    if (!has_var) {
      log.Warn("JWT token not found in ws URI");
      return Forbid(w);
    }
    text = r.Var("token");
  } else {
    text = processors::api::BearerToken(r.HeaderValue("Authorization"));
  }
  if (text.empty()) {
    log.Warn("Auth token not found");
    return Forbid(w);
  }
  const auto* opts = options::Get();
  auto parsed = processors::api::ParseToken(text, opts ? opts->AuthSecret : std::string());
  if (!parsed) {
    log.WithField("error", parsed.error().String()).Warn("Unable to parse JWT");
    return Forbid(w);
  }
  auto token = std::make_shared<Token>(std::move(*parsed));
  auto entry = log.WithFields(token->Fields());
  if (token->Expires < util::Time::Now()) {
    entry.Debug("Token expires");
    return Forbid(w);
  }
  auto* model = types::model::Get();
  if (!model) {
    entry.Error("Unable to get user by name");
    return Forbid(w);
  }
  auto user = model->GetUserByName(token->UserName);
  if (user.err && !user.value) {
    auto e = entry.WithField("error", user.err.String());
    if (const auto* v = user.err.AsVelmorError()) e = v->Entry(std::move(e));
    e.Error("Unable to get user by name");
    return Forbid(w);
  }
  if (!user.value) {
    entry.Warn("user not found");
    return Forbid(w);
  }
  if (!user.value->Enabled) {
    entry.Warn("user not enabled");
    return Forbid(w);
  }
  if (token->Generation != user.value->TokenGeneration) {
    // The password changed, or the user was disabled or deleted, since the login.
    entry.WithField("token_generation", token->Generation).Warn("token of an older generation");
    return Forbid(w);
  }
  entry = std::move(entry).WithFields(user.value->Fields());
  auto group = user.value->GroupID ? model->GetGroupByID(*user.value->GroupID)
                                   : verrors::Result<std::shared_ptr<types::auth::Group>>(nullptr);
  if (!group) {
    auto e = entry.WithField("error", group.error().String());
    if (const auto* v = group.error().AsVelmorError()) e = v->Entry(std::move(e));
    e.Error("Unable to get group by ID");
    return Forbid(w);
  }
  if (!*group) {
    entry.Warn("User without group");
    return Forbid(w);
  }
  entry = std::move(entry).WithFields((*group)->Fields());
  user.value->SetGroup(*group);
  token->User = user.value;
  entry.Debug("Has actual token");
  r.ctx.values["session_token"] = text;
  r.ctx.login = std::shared_ptr<const Token>(std::move(token));
  return true;
}

}  // namespace velmor::api
