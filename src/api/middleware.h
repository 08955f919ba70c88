#pragma once
// The middlewares of matched routes: the Server header on every answer, a
// request ID and the session check on /v1.
#include <chrono>
#include <string_view>

#include "request/http.h"

namespace velmor::api {

inline constexpr std::string_view kServerHeader = "LLC SPC VELMOR - N5";

// Stores a random version 4 UUID under "request_id".
void MiddlewareRequestID(request::HttpRequest& r);

// A refusal of the session check is written to the main log at most once per
// this interval and kind, with the number held back since (`held_back`).
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

// Verifies the session token and loads its user and group. On success the
// token text is under "session_token" and the token, with the current user
// and group, is the context's login; on failure a bare 403 has been sent.
bool MiddlewareSessionToken(request::ResponseWriter& w, request::HttpRequest& r);

}  // namespace velmor::api
