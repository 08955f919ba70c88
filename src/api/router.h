#pragma once
// Path router: routes are tried in registration order, the first whose path
// and method match wins. A "{name}" segment matches one non-empty path
// segment; a prefix route matches every path that starts with its text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request/http.h"

namespace velmor::api {

// Bodies of JSON routes; upload routes set their own.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// How a route takes its body: read whole before the handler runs, or handed
// to the handler as it arrives (HttpRequest::body_stream), for uploads too
// large to hold. Either way at most the route's body limit.
enum class BodyMode { kWhole, kStreamed };

using RawHandler = std::function<void(request::ResponseWriter&, request::HttpRequest&)>;

struct RouteEntry {
  std::vector<std::string> methods;  // empty: any method
  std::string pattern;               // "/v1/users/id/{payload}", or a prefix
  bool prefix = false;
  RawHandler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  BodyMode body_mode = BodyMode::kWhole;
};

class Router {
 public:
  void Handle(std::vector<std::string> methods, std::string pattern, RawHandler handler,
              std::size_t body_limit = kDefaultBodyLimit, BodyMode body_mode = BodyMode::kWhole);
  void HandlePrefix(std::string prefix, RawHandler handler);

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed } kind = Kind::kNotFound;
    const RouteEntry* entry = nullptr;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  // `raw_path` is the escaped path of the target (no query).
  Match Find(std::string_view method, std::string_view raw_path) const;
  // The largest body any route accepts.
  std::size_t MaxBodyLimit() const;
  // One "METHODS PATH" line per route in registration order: methods joined
  // by commas, ANY for every method; a prefix route shows its prefix.
  std::string Table() const;

 private:
  std::vector<RouteEntry> routes_;
};

}  // namespace velmor::api
