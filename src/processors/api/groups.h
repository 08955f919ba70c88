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
inline constexpr std::int64_t kAdminGroupID = 0;

// Refuses the name "admin" in any letter case ("auth error"); stores the group otherwise.
verrors::Error Put(types::model::DataModel& model, types::auth::Group& group);

struct Deleted {
  std::shared_ptr<types::auth::Group> group;  // null when there was no such group
  verrors::Error err;
};
// Deletes the group with that ID; the administrators' group is refused
// ("auth error") and stays.
Deleted Del(types::model::DataModel& model, std::int64_t id);

}  // namespace velmor::processors::api::groups
