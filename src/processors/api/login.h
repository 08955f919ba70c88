#pragma once
// Login: checks name and password and issues a signed session token.
#include <string>

#include "processors/api/token.h"
#include "types/model/data_model.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

struct LoginRequest {
  std::string username;
  std::string password;
};
// Throws nlohmann's exceptions on a wrong member type.
void from_json(const util::Json& j, LoginRequest& r);

struct LoginResponse {
  std::string token;
  util::Time expires;
};
util::Json ToJSON(const LoginResponse& r);

struct LoginSettings {
  std::string secret;         // auth.secret
  util::Duration validity{};  // auth.cookie_duration
};

// Errors: the data model's as they are; "user not found or password
// incorrect" for an unknown, disabled or hidden user and a wrong password.
// A successful login is journaled.
verrors::Result<LoginResponse> Login(types::model::DataModel& model, const LoginSettings& settings,
                                     const LoginRequest& request);

// A new token for the holder of a valid one, so that an open console stays
// logged in: the user's record is read again, and the token carries the
// rights it gives now. A user removed, disabled or hidden since is refused
// as Login refuses it. Not journaled: a console renews every few minutes.
verrors::Result<LoginResponse> Renew(types::model::DataModel& model, const LoginSettings& settings,
                                     const std::string& user_name);

}  // namespace velmor::processors::api
