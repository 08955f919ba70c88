#include "api/rights.h"

#include <any>

namespace velmor::api {

std::shared_ptr<const processors::api::Token> GetLoginToken(const request::Request& r) {
  const auto* token = std::any_cast<std::shared_ptr<const processors::api::Token>>(&r.Ctx().login);
  return token ? *token : nullptr;
}

bool HasRight(const request::Request& r, Right right) {
  if (right == Right::kNone) return true;
  const auto token = GetLoginToken(r);
  if (!token) return false;
  if (right == Right::kToken) return true;
  const auto group = token->User ? token->User->GetGroup() : nullptr;
  if (!group) return false;
  switch (right) {
    case Right::kRead:
      return group->CanRead;
    case Right::kWrite:
      return group->CanWrite;
    case Right::kConfigure:
      return group->CanConfigure;
    default:
      return false;
  }
}

bool UserCan(request::Request& r, Right right) {
  if (HasRight(r, right)) return true;
  const char* what = right == Right::kRead    ? "read"
                     : right == Right::kWrite ? "write"
                                              : "configure";
  r.Log().Warnf("User group has can't policy for %s", what);
  r.Finish(403, "");
  return false;
}

}  // namespace velmor::api
