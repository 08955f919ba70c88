#pragma once
// The session token: a JWT (JWS compact form) signed with HMAC-SHA256.
#include <memory>
#include <string>
#include <string_view>

#include "types/auth/user.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

struct Token {
  std::string UserName;
  util::Time Expires;
  // The current user with its group, filled by the session check; not signed.
  std::shared_ptr<types::auth::User> User;
  // The group's rights and name at login; informational only.
  bool CanRead = false;
  bool CanWrite = false;
  bool CanConfigure = false;
  std::string GroupName;
  // The user's token generation at login; tokens made before it existed read 0.
  std::int64_t Generation = 0;

  // token_user, token_expires.
  verrors::Fields Fields() const;
  // The signed token text ("parse data error" when it cannot be made).
  verrors::Result<std::string> JWT(std::string_view secret) const;
};

// Verifies the signature (HS256, HS384 or HS512 under `secret`; every other
// algorithm, "none" included, fails) and decodes the claims. Expiry is the
// caller's to test.
verrors::Result<Token> ParseToken(std::string_view text, std::string_view secret);

// The token text of an Authorization header: a leading "Bearer" and the blanks
// around the rest removed.
std::string_view BearerToken(std::string_view header);

}  // namespace velmor::processors::api
