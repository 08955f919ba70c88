#pragma once
// The configuration keys that hold secrets: the token signing key, the
// initial passwords and the database connection string (which may carry a
// password). A backup carries the configuration without them; a restore
// keeps the replaced file's values where the archive has none.
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

// The configuration file's text without its secret keys; unchanged when it
// sets none. TOML that does is rewritten from its parsed form; a file of
// another format (which a restore never puts back) loses every line that
// sets a secret key.
verrors::Result<std::string> WithoutSecrets(std::string_view file_name, std::string_view text);

// The restored TOML text with the secret values of `replaced` (the TOML file
// it replaces) added where it sets none of its own; unchanged when nothing
// is added. A `replaced` that does not parse adds nothing.
verrors::Result<std::string> WithSecretsOf(std::string_view text, std::string_view replaced);

}  // namespace velmor::processors::api
