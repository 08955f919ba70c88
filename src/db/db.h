#pragma once
// The process-wide connection pool, opened once at start-up and kept until
// the process ends.
#include <memory>
#include <string_view>

#include "db/pool.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::db {

// The only database type served.
inline constexpr std::string_view kPostgres = "postgres";

// Opens the pool when `type` is "postgres" (nothing otherwise). `timeout` is
// the deadline of each database call (10 s when not positive). Connections are
// made on first use, so only a malformed DSN fails here.
verrors::Error Init(std::string_view type, std::string_view dsn, util::Duration timeout);

// The pool, or nullptr before Init or for another database type.
std::shared_ptr<Pool> Get();

// Health: runs "SELECT version();" under the time-out; the driver's error as it
// is. Callers that come while a check runs share its result.
verrors::Error Check();

// Nothing: the pool lives until the process ends.
void Close();

}  // namespace velmor::db
