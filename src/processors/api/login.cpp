/*
 * Checks a login request against the stored user and issues a signed token. Login and Renew both
 * call ActiveUser, which refuses an unknown or disabled user with a login-failed error, and Issue,
 * which fills a Token from the user and its group and signs it with the secret. Login also
 * compares the password and journals a successful login. Renew does not check a password and does
 * not journal.
 */
#include "processors/api/login.h"

#include "processors/userslog/userslog.h"
#include "types/auth/user.h"
#include "types/users_log_entry.h"

namespace velmor::processors::api {

void from_json(const util::Json& j, LoginRequest& r) {
  // A non-object body raises type_error 302. A missing member leaves its field as it was.
  if (!j.is_object())
    throw util::Json::type_error::create(302, "login request is not an object", &j);
  if (j.contains("username")) r.username = j.at("username").get<std::string>();
  if (j.contains("password")) r.password = j.at("password").get<std::string>();
}

util::Json ToJSON(const LoginResponse& r) {
  return {{"token", r.token}, {"expires", r.expires.Format()}};
}

namespace {

std::unexpected<verrors::Error> Refused(std::string message) {
  return std::unexpected(verrors::Error(
      verrors::VelmorError::New().Type(verrors::kLoginFailed).Message(std::move(message))));
}

// The user's record, when it may hold a session.
verrors::Result<std::shared_ptr<types::auth::User>> ActiveUser(types::model::DataModel& model,
                                                               const std::string& name) {
  auto found = model.GetUserByName(name);
  if (found.err) return std::unexpected(found.err);
  // An unknown user and a disabled one both get kLoginFailed and differ only in the message.
  if (!found.value) return Refused(util::Sprintf("user %s not found", name));
  if (!found.value->Enabled) return Refused(util::Sprintf("user %s record disabled", name));
  return found.value;
}

verrors::Result<LoginResponse> Issue(const types::auth::User& user, const LoginSettings& settings) {
  Token token;
  token.UserName = user.Name;
  token.Expires = util::Time::Now().Add(settings.validity);
  token.Generation = user.TokenGeneration;
  // A user without a group gets a token with the Token's default rights and an empty group name.
  if (const auto& group = user.GetGroup()) {
    token.CanRead = group->CanRead;
    token.CanWrite = group->CanWrite;
    token.CanConfigure = group->CanConfigure;
    token.GroupName = group->Name;
  }
  // A signing error is returned as it is, without a login-failed type.
  auto signed_token = token.JWT(settings.secret);
  if (!signed_token) return std::unexpected(signed_token.error());
  return LoginResponse{.token = std::move(*signed_token), .expires = token.Expires};
}

}  // namespace

verrors::Result<LoginResponse> Login(types::model::DataModel& model, const LoginSettings& settings,
                                     const LoginRequest& request) {
  auto user = ActiveUser(model, request.username);
  if (!user) return std::unexpected(user.error());
  // The password is checked only for an enabled user that was found.
  if (!(*user)->IsPasswordEqual(request.password)) {
    return Refused(util::Sprintf("password incorrect: %s", request.username));
  }
  auto answer = Issue(**user, settings);
  // The journal entry is written only once a token has been signed, so a failed signing leaves no
  // login record.
  if (!answer) return answer;
  types::UsersLogEntry entry;
  entry.User = *user;
  entry.Timestamp = util::Time::Now();
  entry.Action = types::kActionUserLogin;
  userslog::Add(std::move(entry));
  return answer;
}

verrors::Result<LoginResponse> Renew(types::model::DataModel& model, const LoginSettings& settings,
                                     const std::string& user_name) {
  auto user = ActiveUser(model, user_name);
  if (!user) return std::unexpected(user.error());
  return Issue(**user, settings);
}

}  // namespace velmor::processors::api
