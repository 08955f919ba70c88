/*
 * Keeps routes in a vector and scans them in registration order on every lookup. A pattern route
 * is matched segment by segment against the escaped path, each segment decoded on its own, and its
 * {name} segments are captured as vars. A prefix route is matched against the decoded whole path.
 * Find returns the first route whose path and method both fit; a route that fits only by path
 * leaves a 405 result behind.
 */
#include "api/router.h"

#include <algorithm>

#include "request/url.h"

namespace velmor::api {
namespace {

// Splits on every '/' and keeps empty pieces: "/v1/x" gives "", "v1", "x", and "/v1/x/" gives a
// fourth, empty piece, so a trailing slash makes the count differ.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    // At the last piece slash is npos, so slash - start wraps to a huge count and substr takes the
    // rest.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool PathMatches(std::string_view pattern, std::string_view raw_path,
                 std::vector<std::pair<std::string, std::string>>& vars) {
  const auto want = Segments(pattern);
  const auto got = Segments(raw_path);
  if (want.size() != got.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto decoded = request::PercentDecode(got[i]);
    // A segment with invalid percent escapes fails this route.
    if (!decoded) return false;
    const auto w = want[i];
    // "{}" has only two characters, so it is compared as a literal.
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      // One segment, and never a NUL, which no name holds and the database refuses.
      if (decoded->empty() ||
          decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return false;
      found.emplace_back(std::string(w.substr(1, w.size() - 2)), std::move(*decoded));
    } else if (*decoded != w) {
      return false;
    }
  }
  // Vars are written only on a full match, so captures from a failed route never leak out.
  vars = std::move(found);
  return true;
}

}  // namespace

void Router::Handle(std::vector<std::string> methods, std::string pattern, RawHandler handler,
                    std::size_t body_limit, BodyMode body_mode) {
  routes_.push_back({.methods = std::move(methods),
                     .pattern = std::move(pattern),
                     .prefix = false,
                     .handler = std::move(handler),
                     .body_limit = body_limit,
                     .body_mode = body_mode});
}

void Router::HandlePrefix(std::string prefix, RawHandler handler) {
  routes_.push_back({.methods = {},
                     .pattern = std::move(prefix),
                     .prefix = true,
                     .handler = std::move(handler),
                     .body_limit = kDefaultBodyLimit});
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match result;
  // If the path does not decode, prefix routes are compared against the raw path.
  const auto decoded_path = request::PercentDecode(raw_path).value_or(std::string(raw_path));
  for (const auto& route : routes_) {
    std::vector<std::pair<std::string, std::string>> vars;
    const bool path_ok = route.prefix ? decoded_path.starts_with(route.pattern)
                                      : PathMatches(route.pattern, raw_path, vars);
    if (!path_ok) continue;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      // The scan continues: a later route that fits both path and method still wins. DELETE
      // /v1/events skips GET /v1/events, records 405, then matches DELETE /v1/events.
      result.kind = Match::Kind::kMethodNotAllowed;
      continue;
    }
    return {.kind = Match::Kind::kFound, .entry = &route, .vars = std::move(vars)};
  }
  return result;
}

std::size_t Router::MaxBodyLimit() const {
  std::size_t limit = kDefaultBodyLimit;
  // The result is never below kDefaultBodyLimit, even with no routes.
  for (const auto& r : routes_) limit = std::max(limit, r.body_limit);
  return limit;
}

std::string Router::Table() const {
  std::string out;
  for (const auto& r : routes_) {
    if (r.methods.empty()) out += "ANY";
    // Methods {"GET","POST"} print as "GET,POST".
    for (std::size_t i = 0; i < r.methods.size(); ++i) out += (i ? "," : "") + r.methods[i];
    out += " " + r.pattern + "\n";
  }
  return out;
}

}  // namespace velmor::api
