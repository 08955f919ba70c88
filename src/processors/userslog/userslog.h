#pragma once
// The journal of operator actions.
#include "types/users_log_entry.h"

namespace velmor::processors::userslog {

// Stores the entry; a failure is logged, never passed on (the action it
// records has already happened).
void Add(types::UsersLogEntry entry);

}  // namespace velmor::processors::userslog
