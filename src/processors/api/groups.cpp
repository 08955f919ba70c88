#include "processors/api/groups.h"

#include <algorithm>
#include <cctype>

namespace velmor::processors::api::groups {

verrors::Error Put(types::model::DataModel& model, types::auth::Group& group) {
  std::string lower = group.Name;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == kAdminGroup) {
    return verrors::VelmorError::New(group)
        .Type(verrors::kAuthError)
        .Message("group 'admin' is a system group, no changes allowed");
  }
  return model.PutGroup(group);
}

Deleted Del(types::model::DataModel& model, std::int64_t id) {
  auto group = model.GetGroupByID(id);
  if (!group) return {nullptr, group.error()};
  if (!*group) return {};
  return {*group, model.DelGroup(id)};
}

}  // namespace velmor::processors::api::groups
