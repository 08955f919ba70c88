#pragma once
// Connection strings as they may appear in logs and errors: never with the password.
#include <string>
#include <string_view>

namespace velmor::db {

// The DSN in key=value form with the password replaced by "xxxxx" (URIs are
// rewritten to that form too). A DSN that libpq cannot parse gives a fixed
// placeholder, since any part of it could be the password.
std::string MaskDSN(std::string_view dsn);

// libpq's message about a DSN it could not parse, with every quoted fragment
// taken from the DSN itself masked, since such a fragment may be the password.
std::string ScrubDSNError(std::string_view message, std::string_view dsn);

}  // namespace velmor::db
