#pragma once
// The journal of operator actions.
#include <string>
#include <vector>

#include "types/model/data_model.h"
#include "types/users_log_entry.h"
#include "util/time.h"

namespace velmor::processors::userslog {

// Stores the entry; a failure is logged, never passed on (the action it
// records has already happened).
void Add(types::UsersLogEntry entry);

// The entries from begin to end (a zero end means now); an empty action
// matches every action.
types::model::Partial<std::vector<types::UsersLogEntry>> List(util::Time begin, util::Time end,
                                                              const std::string& action);

}  // namespace velmor::processors::userslog
