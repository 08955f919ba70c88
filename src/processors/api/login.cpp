#include "processors/api/login.h"

#include "processors/userslog/userslog.h"
#include "types/auth/user.h"
#include "types/users_log_entry.h"

namespace velmor::processors::api {

void from_json(const util::Json& j, LoginRequest& r) {
  if (!j.is_object())
    throw util::Json::type_error::create(302, "login request is not an object", &j);
  if (j.contains("username")) r.username = j.at("username").get<std::string>();
  if (j.contains("password")) r.password = j.at("password").get<std::string>();
}

util::Json ToJSON(const LoginResponse& r) {
  return {{"token", r.token}, {"expires", r.expires.Format()}};
}

verrors::Result<LoginResponse> Login(types::model::DataModel& model, const LoginSettings& settings,
                                     const LoginRequest& request) {
  auto found = model.GetUserByName(request.username);
  if (found.err) return std::unexpected(found.err);
  const auto& user = found.value;
  auto refused = [](std::string message) {
    return std::unexpected(verrors::Error(
        verrors::VelmorError::New().Type(verrors::kLoginFailed).Message(std::move(message))));
  };
  if (!user) return refused(util::Sprintf("user %s not found", request.username));
  if (!user->Enabled) return refused(util::Sprintf("user %s record disabled", request.username));
  if (!user->IsPasswordEqual(request.password)) {
    return refused(util::Sprintf("password incorrect: %s", request.username));
  }
  Token token;
  token.UserName = user->Name;
  token.Expires = util::Time::Now().Add(settings.validity);
  token.Generation = user->TokenGeneration;
  if (const auto& group = user->GetGroup()) {
    token.CanRead = group->CanRead;
    token.CanWrite = group->CanWrite;
    token.CanConfigure = group->CanConfigure;
    token.GroupName = group->Name;
  }
  auto signed_token = token.JWT(settings.secret);
  if (!signed_token) return std::unexpected(signed_token.error());
  types::UsersLogEntry entry;
  entry.User = user;
  entry.Timestamp = util::Time::Now();
  entry.Action = types::kActionUserLogin;
  userslog::Add(std::move(entry));
  return LoginResponse{.token = std::move(*signed_token), .expires = token.Expires};
}

}  // namespace velmor::processors::api
