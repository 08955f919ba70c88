/*
 * Stores a user after resolving its optional group ID to a group from the model and attaching it;
 * an unknown ID is a parse-data error, and nothing is stored.
 */
#include "processors/api/users.h"

#include "types/auth/group.h"

namespace velmor::processors::api::users {

verrors::Error Put(types::model::DataModel& model, types::auth::User& user) {
  if (user.GroupID) {
    auto group = model.GetGroupByID(*user.GroupID);
    if (!group) return group.error();
    if (!*group) {
      return verrors::VelmorError::New(user)
          .Type(verrors::kParseDataError)
          .Messagef("group with ID=%d not found", *user.GroupID);
    }
    user.SetGroup(*group);
  }
  return model.PutUser(user);
}

}  // namespace velmor::processors::api::users
