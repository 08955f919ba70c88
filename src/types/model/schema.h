#pragma once
// The creation script of the database, run as one multi-statement text (one
// transaction) at every start: each object is created only when missing, so
// a second run changes nothing.
#include <string>

#include "types/auth/user.h"

namespace velmor::types::model {

// The script seeding the "admin" group and user (each only when absent); the
// user's hash is `admin_digest`, the digest of the configured initial
// password. Without a digest the script makes no user and fails, undoing
// everything, when no "admin" user exists: the service never carries a
// password of its own.
std::string CreationScript(const auth::Bytes& admin_digest);

// The message of that failure.
inline constexpr std::string_view kNoAdminPassword =
    "no initial administrator password is configured (auth.admin_password) and the database has "
    "no admin user yet";

}  // namespace velmor::types::model
