/*
 * Checks Router against a set of registrations that mix a prefix route, exact and variable
 * patterns, method lists, an empty list and a body limit. The first test asks Find for each case
 * and compares the match kind and, for found matches, the matched entry's pattern and the decoded
 * path variables. It also reads back the body limit. The second test compares the text Table gives
 * for three registrations with the order and method spelling expected.
 */
#include "api/router.h"

#include <gtest/gtest.h>

namespace velmor::api {
namespace {

using Kind = Router::Match::Kind;

TEST(Router, MatchesInRegistrationOrder) {
  Router router;
  // Each handler writes its own number as a status. The cases below tell routes apart by the
  // matched entry's pattern.
  auto tag = [](int n) {
    return [n](request::ResponseWriter& w, request::HttpRequest&) { (void)w.Write(n, {}); };
  };
  router.HandlePrefix("/main", tag(1));
  router.Handle({"GET"}, "/v1/groups/token", tag(2));
  router.Handle({"GET"}, "/v1/groups/{payload}", tag(3));
  router.Handle({"DELETE"}, "/v1/groups/{payload}", tag(4));
  router.Handle({}, "/health", tag(5));
  // Only this route passes a body limit, 8 << 20 = 8388608 bytes, and MaxBodyLimit at the end must
  // report exactly that.
  router.Handle({"GET"}, "/v1/a/{x}/b/{y}", tag(6), 8 << 20);

  struct Case {
    const char *method, *path;
    Kind kind;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  // Percent escapes are decoded before matching, in literal segments (%6f) and in variables (%20).
  // An encoded slash, a NUL or an empty or extra segment makes the path match nothing.
  // "/v1/groups/token" picks the exact route although the variable route also fits. A method that
  // no matching pattern allows gives kMethodNotAllowed, not kNotFound.
  const Case cases[] = {
      {"GET", "/v1/groups/token", Kind::kFound, "/v1/groups/token", {}},
      {"GET", "/v1/groups/7", Kind::kFound, "/v1/groups/{payload}", {{"payload", "7"}}},
      {"DELETE", "/v1/groups/7", Kind::kFound, "/v1/groups/{payload}", {{"payload", "7"}}},
      {"PUT", "/v1/groups/7", Kind::kMethodNotAllowed, "", {}},
      {"GET", "/v1/groups/a%20b", Kind::kFound, "/v1/groups/{payload}", {{"payload", "a b"}}},
      {"GET", "/v1/gr%6fups/x", Kind::kFound, "/v1/groups/{payload}", {{"payload", "x"}}},
      {"GET", "/v1/groups/a%2Fb", Kind::kNotFound, "", {}},  // a variable is one segment
      {"GET", "/v1/groups/a%00", Kind::kNotFound, "", {}},   // and holds no NUL
      {"GET", "/v1/groups/%00", Kind::kNotFound, "", {}},
      {"GET", "/v1/groups/", Kind::kNotFound, "", {}},
      {"GET", "/v1/groups/7/x", Kind::kNotFound, "", {}},
      {"POST", "/health", Kind::kFound, "/health", {}},
      {"GET", "/main/any/thing", Kind::kFound, "/main", {}},
      {"GET", "/v1/a/1/b/2", Kind::kFound, "/v1/a/{x}/b/{y}", {{"x", "1"}, {"y", "2"}}},
  };
  for (const auto& c : cases) {
    const auto m = router.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    // A refused match has no entry to compare, so only found matches are checked for pattern and
    // variables.
    if (m.kind != Kind::kFound) continue;
    EXPECT_EQ(m.entry->pattern, c.pattern) << c.path;
    EXPECT_EQ(m.vars, c.vars) << c.path;
  }
  EXPECT_EQ(router.MaxBodyLimit(), 8u << 20);
}

TEST(Router, TableListsEveryRouteInOrder) {
  Router router;
  const RawHandler none = [](request::ResponseWriter&, request::HttpRequest&) {};
  router.HandlePrefix("/main", none);
  router.Handle({"GET", "POST"}, "/v1/service/logs/{type}/{level}", none);
  router.Handle({}, "/health", none);
  // One line per registration, in order: methods are joined by commas, and ANY stands for the
  // prefix route and for the empty method list.
  EXPECT_EQ(router.Table(),
            "ANY /main\n"
            "GET,POST /v1/service/logs/{type}/{level}\n"
            "ANY /health\n");
}

}  // namespace
}  // namespace velmor::api
