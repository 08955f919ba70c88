/*
 * Reads the login token that the session check left in the context and tests one right against it.
 * kNone always passes and kToken needs only the token. The other rights read a flag of the group
 * attached to the token's user. UserCan adds a warning and a 403 when the right is missing.
 */
#include "api/rights.h"

#include <any>

namespace velmor::api {

namespace {

std::shared_ptr<const processors::api::Token> LoginToken(const request::Context& ctx) {
  // The pointer form of any_cast yields null, instead of throwing, when login is empty or holds
  // another type.
  const auto* token = std::any_cast<std::shared_ptr<const processors::api::Token>>(&ctx.login);
  return token ? *token : nullptr;
}

}  // namespace

std::shared_ptr<const processors::api::Token> GetLoginToken(const request::Request& r) {
  return LoginToken(r.Ctx());
}

bool HasRight(const request::Request& r, Right right) { return HasRight(r.Http(), right); }

bool HasRight(const request::HttpRequest& r, Right right) {
  if (right == Right::kNone) return true;
  const auto token = LoginToken(r.ctx);
  if (!token) return false;
  if (right == Right::kToken) return true;
  // A token without a user, or a user without a group, grants none of the group rights.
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
  // Answers with an empty body; the caller then returns.
  r.Finish(403, "");
  return false;
}

}  // namespace velmor::api
