#pragma once
// Groups as the API stores and deletes them.
#include <cstdint>
#include <memory>

#include "types/auth/group.h"
#include "types/model/data_model.h"
#include "verrors/verrors.h"

namespace velmor::processors::api::groups {

// The built-in administrators group, whose rights cannot be changed.
inline constexpr std::string_view kAdminGroup = "admin";

// Refuses the name "admin" in any letter case ("auth error"); stores the group otherwise.
verrors::Error Put(types::model::DataModel& model, types::auth::Group& group);

struct Deleted {
  std::shared_ptr<types::auth::Group> group;  // null when there was no such group
  verrors::Error err;
};
Deleted Del(types::model::DataModel& model, std::int64_t id);

}  // namespace velmor::processors::api::groups
