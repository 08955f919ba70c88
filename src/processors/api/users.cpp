#include "processors/api/users.h"

#include "types/auth/group.h"

namespace velmor::processors::api::users {

verrors::Error Put(types::model::DataModel& model, types::auth::User& user) {
  auto group = model.GetGroupByID(user.GroupID);
  if (!group) return group.error();
  if (*group) user.SetGroup(*group);
  return model.PutUser(user);
}

}  // namespace velmor::processors::api::users
