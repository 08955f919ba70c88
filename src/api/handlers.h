#pragma once
// Endpoint handlers. Each takes the request already wrapped by the request
// layer and checked for the right its route demands.
#include "request/request.h"

namespace velmor::api {

void HandlerLogin(request::Request& r);
void HandlerUserPut(request::Request& r);
void HandlerUserGetAll(request::Request& r);
void HandlerUserIDGet(request::Request& r);
void HandlerUserNameGet(request::Request& r);
void HandlerUserTokenGet(request::Request& r);
void HandlerGroupPut(request::Request& r);
void HandlerGroupGetAll(request::Request& r);
void HandlerGroupIDGet(request::Request& r);
void HandlerGroupNameGet(request::Request& r);
void HandlerGroupTokenGet(request::Request& r);
void HandlerGroupDel(request::Request& r);

}  // namespace velmor::api
