/*
 * Builds the two middlewares every /v1 route runs: a random request ID, and the session check that
 * turns a token into a logged-in user with its group. The session check takes the token from the
 * `token` path variable on /v1/ws/ paths and from the Authorization header elsewhere. It parses
 * the token with the configured secret, then loads the user and the user's group, and stops at the
 * first step that fails. Each refusal goes through Forbid, which counts it by reason, logs it
 * through one shared throttle and writes a bare 403. On success the request context holds the
 * token text and the login token.
 */
#include "api/middleware.h"

#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "logging/registry.h"
#include "logging/throttle.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "processors/api/token.h"
#include "types/auth/user.h"
#include "types/model/data_model.h"
#include "util/format.h"

namespace velmor::api {
namespace {

using processors::api::Token;

// Draws 16 random bytes and formats them as 36 characters of lowercase hex with dashes.
std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The CSPRNG never fails on Linux; a request ID needs uniqueness, not secrecy.
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // Puts the version 4 in the high nibble of byte 6.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the RFC 4122 variant.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, which is
    // 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Why the session check refuses a request: the log line, its level, and the
// reason on the metrics page.
struct Refusal {
  std::string_view message;
  logging::Level level;
  std::string_view reason;
};
constexpr Refusal kNoPathToken{"JWT token not found in ws URI", logging::Level::kWarn,
                               "no_path_token"};
constexpr Refusal kNoToken{"Auth token not found", logging::Level::kWarn, "no_token"};
constexpr Refusal kBadToken{"Unable to parse JWT", logging::Level::kWarn, "bad_token"};
// An expired token is routine, so it is logged only at debug level; the two lookup failures are
// logged at error.
constexpr Refusal kExpired{"Token expires", logging::Level::kDebug, "expired"};
constexpr Refusal kUserLookup{"Unable to get user by name", logging::Level::kError,
                              "user_lookup_failed"};
constexpr Refusal kNoUser{"user not found", logging::Level::kWarn, "user_not_found"};
constexpr Refusal kDisabled{"user not enabled", logging::Level::kWarn, "user_disabled"};
constexpr Refusal kOldGeneration{"token of an older generation", logging::Level::kWarn,
                                 "old_generation"};
constexpr Refusal kGroupLookup{"Unable to get group by ID", logging::Level::kError,
                               "group_lookup_failed"};
constexpr Refusal kNoGroup{"User without group", logging::Level::kWarn, "no_group"};

// Anyone may send requests without a valid token as fast as the network
// carries them; each is counted, but its line is written once per interval
// with the number held back since, so a flood cannot fill the log.
logging::Throttle& Refusals() {
  // Allocated once and never destroyed, so the throttle stays valid for as long as the process
  // runs.
  static auto* throttle = new logging::Throttle(kRefusalLogInterval);
  return *throttle;
}

// Always returns false, so the middleware can return its result directly as its own.
bool Forbid(request::ResponseWriter& w, const Refusal& why, const logging::Entry& entry) {
  metrics::AddSessionRejected(why.reason);
  // The throttle is consulted only when this level would be written at all.
  if (entry.GetLogger()->IsLevelEnabled(why.level)) {
    // Allow gives a value only when this message may be logged now; the value is the number held
    // back since, and a nonzero count adds the held_back field.
    if (auto held = Refusals().Allow(why.message)) {
      auto e = *held ? entry.WithField("held_back", *held) : entry;
      e.Log(why.level, std::string(why.message));
    }
  }
  (void)w.Write(403, {});
  return false;
}

}  // namespace

void MiddlewareRequestID(request::HttpRequest& r) { r.ctx.values["request_id"] = NewUUID(); }

bool MiddlewareSessionToken(request::ResponseWriter& w, request::HttpRequest& r) {
  // Login is the one /v1 route reached without a token.
  if (r.target == "/v1/login") return true;
  auto& log = logging::Main();
  std::string text;
  // A path under /v1/ws/ whose route has no `token` variable is refused before any header is
  // looked at.
  if (r.target.starts_with("/v1/ws/")) {
    const bool has_var =
        std::any_of(r.vars.begin(), r.vars.end(), [](const auto& v) { return v.first == "token"; });
    if (!has_var) return Forbid(w, kNoPathToken, log.NewEntry());
    text = r.Var("token");
  } else {
    text = processors::api::BearerToken(r.HeaderValue("Authorization"));
  }
  // An empty token from either source is refused as missing.
  if (text.empty()) return Forbid(w, kNoToken, log.NewEntry());
  const auto* opts = options::Get();
  auto parsed = processors::api::ParseToken(text, opts ? opts->AuthSecret : std::string());
  if (!parsed) return Forbid(w, kBadToken, log.WithField("error", parsed.error().String()));
  auto token = std::make_shared<Token>(std::move(*parsed));
  auto entry = log.WithFields(token->Fields());
  // Strictly earlier than now is refused, so a token that expires exactly now still passes.
  if (token->Expires < util::Time::Now()) return Forbid(w, kExpired, entry);
  auto* model = types::model::Get();
  if (!model) return Forbid(w, kUserLookup, entry);
  auto user = model->GetUserByName(token->UserName);
  // A lookup error counts only when no user came back; an error that comes with a user is ignored.
  if (user.err && !user.value) {
    auto e = entry.WithField("error", user.err.String());
    // A velmor error adds its own fields to the log entry.
    if (const auto* v = user.err.AsVelmorError()) e = v->Entry(std::move(e));
    return Forbid(w, kUserLookup, e);
  }
  if (!user.value) return Forbid(w, kNoUser, entry);
  if (!user.value->Enabled) return Forbid(w, kDisabled, entry);
  // The password changed, or the user was disabled or deleted, since the login.
  if (token->Generation != user.value->TokenGeneration) {
    return Forbid(w, kOldGeneration, entry.WithField("token_generation", token->Generation));
  }
  entry = std::move(entry).WithFields(user.value->Fields());
  // A user without a GroupID gets a successful null result, so that case lands in kNoGroup and not
  // in the lookup-error branch.
  auto group = user.value->GroupID ? model->GetGroupByID(*user.value->GroupID)
                                   : verrors::Result<std::shared_ptr<types::auth::Group>>(nullptr);
  if (!group) {
    auto e = entry.WithField("error", group.error().String());
    if (const auto* v = group.error().AsVelmorError()) e = v->Entry(std::move(e));
    return Forbid(w, kGroupLookup, e);
  }
  if (!*group) return Forbid(w, kNoGroup, entry);
  entry = std::move(entry).WithFields((*group)->Fields());
  // The freshly loaded group is attached to the user; HasRight reads its flags from there.
  user.value->SetGroup(*group);
  token->User = user.value;
  entry.Debug("Has actual token");
  r.ctx.values["session_token"] = text;
  // Stored as shared_ptr<const Token>, the exact type rights.cpp any_casts for; any other type
  // would make every right check fail.
  r.ctx.login = std::shared_ptr<const Token>(std::move(token));
  return true;
}

}  // namespace velmor::api
