#pragma once
// The router of the whole service: mounts, probes and the /v1 route table.
#include <atomic>
#include <string>

#include "api/router.h"

namespace velmor::api {

struct RouterConfig {
  std::string info;                                   // the version text
  std::string static_destination;                     // front-end files under /main
  std::string swagger_destination;                    // documentation under /docs
  const std::atomic<bool>* shutdown_state = nullptr;  // set once stopping
};

Router BuildRouter(const RouterConfig& config);

// Runs a matched route with the Server header, or answers the plain 404/405.
void Dispatch(Router::Match match, request::ResponseWriter& w, request::HttpRequest& r);

}  // namespace velmor::api
