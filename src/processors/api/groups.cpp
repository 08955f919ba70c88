#include "processors/api/groups.h"

#include <algorithm>
#include <cctype>

namespace velmor::processors::api::groups {

namespace {

bool IsAdminName(const std::string& name) {
  std::string lower = name;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == kAdminGroup;
}

verrors::Error SystemGroup(const types::auth::Group& group) {
  return verrors::VelmorError::New(group)
      .Type(verrors::kAuthError)
      .Message("group 'admin' is a system group, no changes allowed");
}

}  // namespace

verrors::Error Put(types::model::DataModel& model, types::auth::Group& group) {
  // Stored by name: the ID of the body plays no part.
  if (IsAdminName(group.Name)) return SystemGroup(group);
  return model.PutGroup(group);
}

Deleted Del(types::model::DataModel& model, std::int64_t id) {
  auto group = model.GetGroupByID(id);
  if (!group) return {nullptr, group.error()};
  if (!*group) return {};
  // Without the administrators' group nobody could manage users any more.
  if (id == kAdminGroupID || IsAdminName((*group)->Name)) return {*group, SystemGroup(**group)};
  return {*group, model.DelGroup(id)};
}

}  // namespace velmor::processors::api::groups
