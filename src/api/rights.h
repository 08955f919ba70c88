#pragma once
// The rights a handler demands: the flags of the caller's group as stored at
// the time of the request (the token's own flags are informational only).
#include <memory>

#include "processors/api/token.h"
#include "request/request.h"

namespace velmor::api {

enum class Right {
  kNone,   // no session check (login)
  kToken,  // a valid session token, nothing more
  kRead,
  kWrite,
  kConfigure,
};

// The token the session check stored, or null.
std::shared_ptr<const processors::api::Token> GetLoginToken(const request::Request& r);

// True when the caller's group has the right; otherwise the request has been
// answered 403 and the handler returns.
bool UserCan(request::Request& r, Right right);
inline bool UserCanRead(request::Request& r) { return UserCan(r, Right::kRead); }
inline bool UserCanWrite(request::Request& r) { return UserCan(r, Right::kWrite); }
inline bool UserCanConfigure(request::Request& r) { return UserCan(r, Right::kConfigure); }

// The same test without answering.
bool HasRight(const request::Request& r, Right right);
// The same test on the bare exchange, before the request layer wraps it.
bool HasRight(const request::HttpRequest& r, Right right);

}  // namespace velmor::api
