#pragma once
// Users as the API reads and stores them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "types/auth/user.h"
#include "types/model/data_model.h"
#include "verrors/verrors.h"

namespace velmor::processors::api::users {

// Resolves the user's group_id, then stores the user: inserted, or updated
// when the name exists. No group_id stores a user without group; a group_id
// that names no group is refused ("parse data error") and nothing is stored.
verrors::Error Put(types::model::DataModel& model, types::auth::User& user);

}  // namespace velmor::processors::api::users
