// Login, users and groups.
#include <charconv>

#include "api/handlers.h"
#include "api/rights.h"
#include "options/options.h"
#include "processors/api/groups.h"
#include "processors/api/login.h"
#include "processors/api/users.h"
#include "processors/userslog/userslog.h"
#include "types/auth/group.h"
#include "types/auth/user.h"
#include "types/model/data_model.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;
using types::auth::Group;
using types::auth::User;

// Every refused login answers only after this delay, so that passwords cannot
// be tried at full speed. The answer waits on a timer: no thread and no lock
// is held meanwhile, and the connection closes after it.
constexpr auto kFailedLoginDelay = 1s;

// A VelmorError keeps its type; any other error keeps only its text.
verrors::VelmorError AsVelmorError(const verrors::Error& err) {
  if (const auto* v = err.AsVelmorError()) return *v;
  return verrors::VelmorError::New().Message(err.String());
}

void FinishFailure(request::Request& r, int status, const verrors::Error& err) {
  r.FinishVelmorError(status, AsVelmorError(err));
}

// Every decode failure answers 400 with type kParseDataError.
void FinishParseError(request::Request& r, std::string_view what) {
  r.FinishVelmorError(
      400, verrors::VelmorError::New().Type(verrors::kParseDataError).Message(std::string(what)));
}

// Whether a parse failure may be answered with the parser's text. The
// parser quotes the text it stopped at, which in a login or user body can be
// part of a password.
enum class ParserText { kAnswered, kHidden };

// The body decoded into T; on failure the 400 has been answered.
template <typename T>
std::optional<T> Decode(request::Request& r, ParserText parser_text = ParserText::kAnswered) {
  try {
    // Malformed text throws parse_error; valid JSON whose members have the wrong type throws
    // another Json exception from get<T>.
    return util::Json::parse(r.Body()).get<T>();
  } catch (const util::Json::parse_error& e) {
    // With kHidden the parser's text, which can quote a password, is replaced by a fixed message.
    FinishParseError(r, parser_text == ParserText::kAnswered
                            ? std::string_view(e.what())
                            : std::string_view("unable to unmarshal JSON data"));
  } catch (const util::Json::exception& e) {
    // A member of the wrong type: the text names the type, not the value.
    FinishParseError(r, e.what());
  }
  return std::nullopt;
}

types::model::DataModel* Model(request::Request& r) {
  auto* model = types::model::Get();
  if (!model) {
    FinishFailure(r, 500,
                  verrors::VelmorError::New().Type(verrors::kDatabaseError).Message("no database"));
  }
  return model;
}

// A decimal ID; text that is not a number reads as 0.
std::int64_t PayloadID(const request::Request& r) {
  const auto text = r.Var("payload");
  std::int64_t id = 0;
  // Only a full decimal parse counts: "12" gives 12, while "12a" (end short of the text), ""
  // (invalid_argument) and a value past int64 (result_out_of_range) each give 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

util::Json UserJSON(User user) {
  // The password is cleared on the copy, so it never reaches an answer.
  user.Password.clear();
  return user;
}

void Journal(const request::Request& r, std::string_view action, std::string details) {
  const auto token = GetLoginToken(r);
  types::UsersLogEntry entry;
  entry.User = token ? token->User : nullptr;
  entry.Timestamp = util::Time::Now();
  entry.Action = action;
  entry.Details.assign(details.begin(), details.end());
  processors::userslog::Add(std::move(entry));
}

// One record by a key: 500 on a model error, 404 when missing, else 200.
template <typename Value>
void FinishLookup(request::Request& r, const verrors::Error& err, const Value& value) {
  // A model error wins over a missing record.
  if (err) return FinishFailure(r, 500, err);
  if (!value) return r.Finish(404, "");
  // Users go through UserJSON so their password is dropped; other records serialize as they are.
  if constexpr (std::is_same_v<typename Value::element_type, User>) {
    r.FinishJSON(200, UserJSON(*value));
  } else {
    r.FinishJSON(200, util::Json(*value));
  }
}

processors::api::LoginSettings TokenSettings() {
  const auto* opts = options::Get();
  // Without options, tokens use an empty secret and a 24h validity.
  return {.secret = opts ? opts->AuthSecret : "",
          .validity = opts ? opts->AuthCookieDuration : 24h};
}

void FinishToken(request::Request& r, const processors::api::LoginResponse& answer) {
  // The token is given both in the Authorization header and in the JSON body.
  r.SetHeader("Authorization", "Bearer " + answer.token);
  r.FinishJSON(200, processors::api::ToJSON(answer));
}

}  // namespace

void HandlerLogin(request::Request& r) {
  auto body = Decode<processors::api::LoginRequest>(r, ParserText::kHidden);
  if (!body) return;
  auto* model = Model(r);
  if (!model) return;
  auto answer = processors::api::Login(*model, TokenSettings(), *body);
  if (!answer) {
    const auto* v = answer.error().AsVelmorError();
    // Only a kLoginFailed error is delayed and answered 401; any other failure answers 500 at
    // once.
    if (v && v->IsType(verrors::kLoginFailed)) {
      // Set before the answer is finished, so the refusal itself waits.
      r.Writer().DelayAnswer(kFailedLoginDelay);
      return FinishFailure(r, 401, answer.error());
    }
    return FinishFailure(r, 500, answer.error());
  }
  FinishToken(r, *answer);
}

void HandlerLoginRenew(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  const auto token = GetLoginToken(r);
  // A token without a user is refused like no token.
  if (!token || !token->User) return r.Finish(403, "");
  auto answer = processors::api::Renew(*model, TokenSettings(), token->User->Name);
  if (!answer) {
    const auto* v = answer.error().AsVelmorError();
    // A renewal refused as kLoginFailed answers 403; any other error 500.
    return FinishFailure(r, v && v->IsType(verrors::kLoginFailed) ? 403 : 500, answer.error());
  }
  FinishToken(r, *answer);
}

void HandlerUserPut(request::Request& r) {
  auto user = Decode<User>(r, ParserText::kHidden);
  if (!user) return;
  const auto token = GetLoginToken(r);
  const auto& caller = token->User;
  const bool configure = HasRight(r, Right::kConfigure);
  // Names are compared, so without configure a user may only put a record with its own name.
  if (user->Name != caller->Name && !configure) {
    r.Log()
        .WithFields(caller->Fields())
        .Warn("User can't change another user if don't have configure access");
    return r.Finish(403, "");
  }
  if (!configure) {
    // Without configure a user changes only the password of its own record.
    user->GroupID = caller->GroupID;
    user->Enabled = caller->Enabled;
    user->Hidden = caller->Hidden;
  }
  auto* model = Model(r);
  if (!model) return;
  // A kParseDataError from Put answers 400; any other error 500.
  if (auto err = processors::api::users::Put(*model, *user)) {
    const auto* v = err.AsVelmorError();
    return FinishFailure(r, v && v->IsType(verrors::kParseDataError) ? 400 : 500, err);
  }
  r.FinishJSON(200, UserJSON(*user));
  // The journal gets the body with its password member removed.
  Journal(r, types::kActionUserCreateOrUpdate, request::WithoutMember(r.Body(), "password"));
}

void HandlerUserGetAll(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  auto users = model->GetUsers();
  if (users.err) return FinishFailure(r, 500, users.err);
  // Starting from null, an empty user list answers JSON null rather than []; the first push_back
  // makes it an array.
  util::Json list = nullptr;
  for (const auto& u : users.value) list.push_back(UserJSON(*u));
  r.FinishJSON(200, list);
}

void HandlerUserIDGet(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  // A non-numeric ID looks up ID 0.
  auto user = model->GetUserByID(PayloadID(r));
  FinishLookup(r, user.err, user.value);
}

void HandlerUserNameGet(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  auto user = model->GetUserByName(std::string(r.Var("payload")));
  FinishLookup(r, user.err, user.value);
}

void HandlerUserTokenGet(request::Request& r) {
  // The token is read again from the header, not from GetLoginToken.
  const auto text = processors::api::BearerToken(r.Http().HeaderValue("Authorization"));
  const auto* opts = options::Get();
  auto token = processors::api::ParseToken(text, opts ? opts->AuthSecret : std::string());
  // A missing or invalid token answers 404, not 403.
  if (text.empty() || !token) return r.Finish(404, "");
  auto* model = Model(r);
  if (!model) return;
  auto user = model->GetUserByName(token->UserName);
  FinishLookup(r, user.err, user.value);
}

void HandlerGroupPut(request::Request& r) {
  auto group = Decode<Group>(r);
  if (!group) return;
  auto* model = Model(r);
  if (!model) return;
  if (auto err = processors::api::groups::Put(*model, *group)) return FinishFailure(r, 500, err);
  Journal(r, types::kActionGroupCreateOrUpdate, r.Body());
  r.FinishJSON(200, util::Json(*group));
}

void HandlerGroupGetAll(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  auto groups = model->GetGroups();
  if (groups.err) return FinishFailure(r, 500, groups.err);
  util::Json list = nullptr;
  for (const auto& g : groups.value) list.push_back(g);
  r.FinishJSON(200, list);
}

void HandlerGroupIDGet(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  auto group = model->GetGroupByID(PayloadID(r));
  // An error passes on with a null record; a success passes no error and the record, which may be
  // null for 404.
  FinishLookup(r, group ? verrors::Error() : group.error(), group ? *group : nullptr);
}

void HandlerGroupNameGet(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  auto group = model->GetGroupByName(std::string(r.Var("payload")));
  FinishLookup(r, group ? verrors::Error() : group.error(), group ? *group : nullptr);
}

void HandlerGroupTokenGet(request::Request& r) {
  const auto token = GetLoginToken(r);
  if (!token) return r.Finish(403, "");
  auto* model = Model(r);
  if (!model) return;
  auto group = model->GetGroupByName(token->GroupName);
  if (!group) return FinishFailure(r, 500, group.error());
  // The token's group no longer exists, so 403.
  if (!*group) return r.Finish(403, "");
  r.FinishJSON(200, util::Json(**group));
}

void HandlerGroupDel(request::Request& r) {
  auto* model = Model(r);
  if (!model) return;
  // Del gives both an error and the deleted group; a null group without error means no such ID,
  // hence 404.
  auto deleted = processors::api::groups::Del(*model, PayloadID(r));
  if (deleted.err) return FinishFailure(r, 500, deleted.err);
  if (!deleted.group) return r.Finish(404, "");
  // The journal records the path text as given, not the parsed ID.
  Journal(r, types::kActionGroupDelete, std::string(r.Var("payload")));
  r.FinishJSON(200, util::Json(*deleted.group));
}

}  // namespace velmor::api
