// The real binary on a loopback port against the test database: routes and
// rights, the session check, login and tokens, users and groups, static
// mounts, limits, metrics and the graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/routes.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "processors/api/token.h"
#include "util/json.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = util::Json;

// HMAC secret written into the service's [auth] section; Sign and the PyJWT test sign with it so
// the service accepts their tokens, and "other secret" signs with "x" to be refused.
constexpr const char* kSecret = "secret-of-the-test-service";
// Admin password written into the config; StartService logs in as "admin" with it before any group
// or user exists.
constexpr const char* kAdminPassword = "first-admin-pass";

// Runs cmd through a shell and returns its standard output with trailing newlines removed; if
// popen fails the pointer is null, the loop never reads, and the result is the empty string.
std::string Shell(const std::string& cmd) {
  // pclose is the deleter, so the child is waited for when p leaves scope; unique_ptr calls no
  // deleter on a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Long lines arrive in several 4095-byte reads and are joined, so only the final newlines are
  // cut.
  return out;
}

// Opens a fresh one-connection pool for each call and returns the first column of the first row as
// int64; -1 stands for a pool that cannot open, a failed query or a cell with no integer value.
std::int64_t Count(const std::string& sql) {
  auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                             {.max_connections = 1, .timeout = 20s, .setup = {}});
  if (!pool) return -1;
  auto rows = (*pool)->Query(db::After(20s), sql);
  // Callers query counts or MAX, which always give one row, so index 0 exists whenever the query
  // succeeds.
  return rows ? (*rows)[0].Get<std::int64_t>(0).value_or(-1) : -1;
}

// True only when the pool opened and Exec returned an empty (falsy) error; the longer 60 s budget
// covers bulk inserts such as 30000 event rows.
bool Exec(const std::string& sql) {
  auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                             {.max_connections = 1, .timeout = 60s, .setup = {}});
  return pool && !(*pool)->Exec(db::After(60s), sql);
}

// One service per test program run, with three operators: "reader",
// "writer" and "configurer", each in a group with that one right.
class Api : public ::testing::Test {
 protected:
  // A failure here must fail every test: gtest would report the suite's
  // tests as skipped, and ctest would count them so.
  static void SetUpTestSuite() {
    // Without a test database no service starts and setup_error_ stays empty; each SetUp then
    // passes through VELMOR_REQUIRE_DATABASE before reading the error.
    if (TestDatabase::Get()) setup_error_ = StartService();
  }
  // Returns "" on success, otherwise text naming the failed step, which SetUp prints in every
  // test; the steps must run in this order because each later one needs the admin token.
  static std::string StartService() {
    // The process id in the name keeps two test programs running at once from sharing files.
    files_ = fs::temp_directory_path() / ("velmor-api-files-" + std::to_string(::getpid()));
    // static/sub exists so StaticMounts can check that a directory path falls back to the entry
    // page.
    fs::create_directories(files_ / "static/sub");
    fs::create_directories(files_ / "docs/docs");
    std::ofstream(files_ / "static/index.html") << "<html>entry</html>";
    std::ofstream(files_ / "static/app.js") << "console.log('app');";
    std::ofstream(files_ / "docs/index.html") << "<html>docs</html>";
    std::ofstream(files_ / "docs/docs/x.json") << "{\"x\":1}";
    // secret.txt lies outside both mounts; the link below points to it from inside the static
    // root, and StaticMounts expects /main/leak.txt to answer 404.
    std::ofstream(files_ / "secret.txt") << "outside";
    fs::create_symlink(files_ / "secret.txt", files_ / "static/leak.txt");
    port_ = FreePort();
    // The log level is info because tests wait on info-level lines in stderr; debug-only lines,
    // such as the one for an expired token, cannot be waited for.
    const std::string config =
        "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(port_) +
        "\"\nstatic_destination = \"" + (files_ / "static").string() +
        "\"\nswagger_destination = \"" + (files_ / "docs").string() + "\"\n[auth]\nsecret = \"" +
        kSecret + "\"\nadmin_password = \"" + kAdminPassword + "\"\n[db]\ndsn = \"" +
        TestDatabase::Get()->DSN() + "\"\ntimeout = \"20s\"\n";
    // The config text is handed to Service as the file site.toml and named by "-config site" on
    // the command line.
    service_ = new Service({"-config", "site"}, {{"site.toml", config}});
    // On timeout, the stderr collected so far becomes the setup error, so each test shows why the
    // service did not start.
    if (!service_->WaitForStderr("HTTP API server started", 60s)) return service_->Stderr();
    // The admin token must exist first: every Call("admin", ...) below reads tokens_.at("admin").
    tokens_["admin"] = Login("admin", kAdminPassword);
    if (tokens_["admin"].empty()) return "admin cannot log in";
    // Each right gets one group and one user: "write" gives group "writers" with can_write true
    // and user "writer" with password "writer-pass".
    for (const char* right : {"read", "write", "configure"}) {
      // right is a const char*, so it is compared through std::string; comparing it directly with
      // a literal would compare pointers.
      const std::string user = right == std::string("read")    ? "reader"
                               : right == std::string("write") ? "writer"
                                                               : "configurer";
      const std::string group = user + "s";
      auto g = Call("admin", "POST", "/v1/groups",
                    Json{{"name", group}, {std::string("can_") + right, true}}.dump());
      if (g.status != 200) return "group: " + g.body;
      // The id from the answer is kept in group_ids_ for the {gid} rows of RouteByRightTable and
      // for later users put in the readers group.
      const auto id = Json::parse(g.body)["id"].get<std::int64_t>();
      group_ids_[user] = id;
      auto u = Call(
          "admin", "POST", "/v1/users",
          Json{{"name", user}, {"password", user + "-pass"}, {"group_id", id}, {"enabled", true}}
              .dump());
      if (u.status != 200) return "user: " + u.body;
      // Later tests depend on the password being user + "-pass", for example RouteByRightTable's
      // own-record row and the login cases.
      tokens_[user] = Login(user, user + "-pass");
      if (tokens_[user].empty()) return user + " cannot log in";
    }
    return {};
  }
  // delete stops the service process; files_ is empty when no database was found, so nothing is
  // removed then.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    if (!files_.empty()) fs::remove_all(files_);
  }
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    // ASSERT rather than a skip: a suite whose setup failed shows each test as failed, with the
    // setup error as its message.
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Each call opens a new HttpClient on port_; headers are raw "Name: value" lines.
  static HttpResponse Do(const std::string& method, const std::string& target,
                         const std::string& body = {},
                         const std::vector<std::string>& headers = {}) {
    HttpClient c(port_);
    return c.Do(method, target, body, headers);
  }
  // A request as `who` ("" for no token).
  static HttpResponse Call(const std::string& who, const std::string& method,
                           const std::string& target, const std::string& body = {}) {
    std::vector<std::string> headers;
    // at() throws for a name with no token, so a test must Login and store a token (as for
    // "renewer") before calling as that user.
    if (!who.empty()) headers.push_back("Authorization: Bearer " + tokens_.at(who));
    return Do(method, target, body, headers);
  }
  static std::string Login(const std::string& user, const std::string& password) {
    auto r = Do("POST", "/v1/login", Json{{"username", user}, {"password", password}}.dump());
    // Any status other than 200 gives "", which callers check with empty().
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : "";
  }
  // A token of the user's current generation.
  static std::string Sign(const std::string& user, util::Time expires,
                          const std::string& secret = kSecret, bool can_configure = false) {
    // Builds a token outside the service, so tests can choose its secret, its expiry and its
    // configure claim.
    processors::api::Token t;
    t.UserName = user;
    t.Expires = expires;
    t.CanConfigure = can_configure;
    // The generation is read from the database so the token is current; a token of an older
    // generation is refused ("token of an older generation").
    t.Generation = Generation(user);
    return *t.JWT(secret);
  }
  // COALESCE gives 0 for a user with no row, such as "ghost"; a failed query (-1) is also mapped
  // to 0.
  static std::int64_t Generation(const std::string& user) {
    const auto n =
        Count("SELECT COALESCE(MAX(token_generation), 0) FROM users WHERE name = '" + user + "'");
    return n < 0 ? 0 : n;
  }

  // Owned by the fixture: created in StartService, deleted in TearDownTestSuite.
  static inline Service* service_ = nullptr;
  static inline int port_ = 0;
  static inline std::string setup_error_;
  static inline fs::path files_;
  // Bearer tokens by user name; tests replace an entry when its token ends, as UsersAndGroupsEdges
  // does for "reader" after the password change, so later tests keep working.
  static inline std::map<std::string, std::string> tokens_;
  // Group ids of "reader", "writer" and "configurer", set once in StartService.
  static inline std::map<std::string, std::int64_t> group_ids_;
};

// Not called: the allowed request would stop the service (the power-off is
// tested in a private mount namespace).
constexpr int kNotCalled = -1;
// Past the right, the answer depends on the host (its sensors, for one).
constexpr int kAllowed = -2;

// Sends each row as nobody, reader, writer and configurer and checks the status; then checks that
// every /v1 route of the router appears in some row.
TEST_F(Api, RouteByRightTable) {
  struct Case {
    std::string method, target, body;
    // 403 in a column means refused on rights; 400, 404 or 500 mean the right passed and the
    // request failed on what it named.
    std::array<int, 4> want;  // no token, reader, writer, configurer
  };
  // One's own record, as it is (a configurer stores exactly what it sends).
  const std::string own =
      R"({"name":"{self}","password":"{self}-pass","group_id":{gid},"enabled":true})";
  // Requests that pass the right fail on what they name: nothing here
  // changes the scheme, the clock or the stored history of other tests.
  const std::string past = "?begin=1970-01-02T00:00:00Z&end=1970-01-03T00:00:00Z";
  // StatusRequest is a reading command, so the reader passes the right and gets 500 because circle
  // "none" does not exist.
  const std::string read_command =
      R"({"circle_id":"none","device_id":1,"command_name":"StatusRequest","in_args":[]})";
  const Case cases[] = {
      {"GET", "/v1/scheme", "", {403, 200, 403, 403}},
      {"POST", "/v1/scheme/device_info/circle/none", "{}", {403, 403, 400, 403}},
      {"POST", "/v1/scheme/device_info/circle/none/device/3", "{}", {403, 403, 400, 403}},
      {"POST", "/v1/scheme/device_info/circle/none/device/3/port/1", "{}", {403, 403, 400, 403}},
      {"POST", "/v1/scheme/circle", R"({"id":"a/b"})", {403, 403, 400, 403}},
      {"GET", "/v1/scheme/circle/none", "", {403, 400, 403, 403}},
      {"DELETE", "/v1/scheme/circle/none", "", {403, 403, 400, 403}},
      {"GET", "/v1/scheme/circle/none/update", "", {403, 403, 403, 400}},
      {"DELETE", "/v1/scheme/circle/none/delete/3", "", {403, 403, 403, 400}},
      {"POST", "/v1/commands", read_command, {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/q/none/1/amplitude_lf/1", "", {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/q/none/1/amplitude_hf/1", "", {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/none/1/firmware", "", {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/s/none/1/signal_to_threshold", "", {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/s/none/1/signal_strength", "", {403, 500, 403, 403}},
      {"GET", "/v1/commands/static/t/none/1/amplitude/1", "", {403, 500, 403, 403}},
      // A setter: write, not read.
      {"POST", "/v1/commands/static/t/none/1/flank/1", "", {403, 403, 500, 403}},
      {"GET", "/v1/commands/static/t/none/1/flank", "", {403, 500, 403, 403}},
      {"GET", "/v1/events" + past, "", {403, 200, 403, 403}},
      {"DELETE", "/v1/events" + past, "", {403, 403, 204, 403}},
      {"GET", "/v1/options/none/1", "", {403, 400, 403, 403}},
      {"POST", "/v1/options/none/1", "{}", {403, 403, 400, 403}},
      {"GET", "/v1/datetime", "", {403, 200, 403, 403}},
      {"POST", "/v1/datetime", "{}", {403, 403, 403, 400}},
      {"GET", "/v1/logs/users" + past, "", {403, 200, 403, 403}},
      {"GET", "/v1/logs/system" + past, "", {403, 200, 403, 403}},
      {"DELETE", "/v1/logs/system" + past, "", {403, 403, 204, 403}},
      // Acting on alarms is writing; an empty body names nothing.
      {"GET", "/v1/alarms", "", {403, 200, 403, 403}},
      {"POST", "/v1/alarms/ack", "{}", {403, 403, 400, 403}},
      {"POST", "/v1/alarms/shelve", "{}", {403, 403, 400, 403}},
      {"POST", "/v1/alarms/unshelve", "{}", {403, 403, 400, 403}},
      // The token is the path's; a plain GET is no WebSocket handshake.
      {"GET", "/v1/ws/events/{token}", "", {403, 400, 403, 403}},
      {"GET", "/v1/ws/logs/{token}", "", {403, 400, 403, 403}},
      {"GET", "/v1/system/info", "", {403, kAllowed, 403, 403}},
      {"GET", "/v1/service/mode/nothing/circle/none", "", {403, 403, 403, 400}},
      {"GET", "/v1/service/restart", "", {403, 403, 403, kNotCalled}},
      {"GET", "/v1/service/shutdown", "", {403, 403, 403, kNotCalled}},
      {"GET", "/v1/service/logs/nothing/info", "", {403, 403, 403, 400}},
      {"POST", "/v1/service/logs/nothing/info", "", {403, 403, 403, 400}},
      {"POST", "/v1/groups", R"({"name":"table-group","can_read":true})", {403, 403, 403, 200}},
      {"GET", "/v1/groups", "", {403, 403, 403, 200}},
      {"GET", "/v1/groups/id/0", "", {403, 403, 403, 200}},
      {"GET", "/v1/groups/name/admin", "", {403, 403, 403, 200}},
      {"GET", "/v1/groups/token", "", {403, 200, 200, 200}},
      {"DELETE", "/v1/groups/987654", "", {403, 403, 403, 404}},
      // Own record: read demanded, configure does not include it.
      {"POST", "/v1/users", own, {403, 200, 403, 403}},
      {"GET", "/v1/users", "", {403, 403, 403, 200}},
      {"GET", "/v1/users/id/0", "", {403, 403, 403, 200}},
      {"GET", "/v1/users/id/abc", "", {403, 403, 403, 200}},  // ID 0: the administrator
      {"GET", "/v1/users/name/reader", "", {403, 403, 403, 200}},
      {"GET", "/v1/users/name/nobody", "", {403, 403, 403, 404}},
      {"GET", "/v1/users/token", "", {403, 200, 200, 200}},
      {"POST",
       "/v1/login",
       R"({"username":"reader","password":"reader-pass"})",
       {200, 200, 200, 200}},
      {"POST", "/v1/login/renew", "", {403, 200, 200, 200}},
      // An empty archive; uploads without a form.
      {"GET",
       "/v1/service/backup?without_database=1&without_circles=1&without_config=t",
       "",
       {403, 403, 403, 200}},
      {"POST", "/v1/service/restore", "", {403, 403, 403, 400}},
      {"POST", "/v1/service/update", "", {403, 403, 403, 400}},
      {"GET", "/v1/system/serial", "", {403, 200, 403, 403}},
      {"GET", "/health", "", {204, 204, 204, 204}},
      {"GET", "/version", "", {200, 200, 200, 200}},
      {"GET", "/metrics", "", {200, 200, 200, 200}},
      {"GET", "/", "", {301, 301, 301, 301}},
  };
  // Index i matches the columns of want: 0 no token, 1 reader, 2 writer, 3 configurer.
  const std::string who[] = {"", "reader", "writer", "configurer"};
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      // Only the configurer's restart and shutdown cells are skipped; the other columns of those
      // rows are still sent and must get 403.
      if (c.want[i] == kNotCalled) continue;
      std::string body = c.body;
      if (auto at = body.find("{gid}"); at != std::string::npos) {
        // The own-record row puts the caller's group id, for example group_ids_["writer"] for the
        // writer column, and "0" for the column without a token.
        body.replace(at, 5, i == 0 ? "0" : std::to_string(group_ids_.at(who[i])));
      }
      // Every {self} is replaced, so the reader sends name "reader" and password "reader-pass";
      // the password matches the stored one, the record does not change, and the reader's token
      // stays valid for later rows.
      for (auto at = body.find("{self}"); at != std::string::npos; at = body.find("{self}"))
        body.replace(at, 6, who[i]);
      std::string target = c.target;
      // WebSocket routes carry the token in the path: each user sends its own, the no-token column
      // sends "x".
      if (auto at = target.find("{token}"); at != std::string::npos)
        target.replace(at, 7, i == 0 ? "x" : tokens_.at(who[i]));
      const auto r = Call(who[i], c.method, target, body);
      // kAllowed rows only check that the right passed: 200 or 500 are both accepted.
      if (c.want[i] == kAllowed) {
        EXPECT_TRUE(r.status == 200 || r.status == 500)
            << c.method << " " << c.target << " as '" << who[i] << "': " << r.status;
      } else {
        EXPECT_EQ(r.status, c.want[i])
            << c.method << " " << c.target << " as '" << who[i] << "': " << r.body;
      }
      // Every answer in the table, refusals and 404s from matched routes included, carries both
      // headers.
      EXPECT_EQ(r.Header("server"), "LLC SPC VELMOR - N5") << c.target;
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.target;
    }
  }

  // Every /v1 route of the service has a row.
  const auto router = api::BuildRouter({});
  std::set<std::string> covered;
  for (const auto& c : cases) {
    // The query string is cut off before matching, so "/v1/events?begin=..." is looked up as
    // "/v1/events".
    const auto path = c.target.substr(0, c.target.find('?'));
    // Rows that do not reach a route, such as /health, /version, /metrics and /, add nothing to
    // covered.
    const auto match = router.Find(c.method, path);
    if (match.kind == api::Router::Match::Kind::kFound)
      covered.insert(c.method + " " + match.entry->pattern);
  }
  // Table() gives one route per line as "METHODS PATTERN", with several methods joined by commas.
  std::istringstream table(router.Table());
  int routes = 0;
  for (std::string line; std::getline(table, line);) {
    const auto blank = line.find(' ');
    const std::string methods = line.substr(0, blank), pattern = line.substr(blank + 1);
    // Only /v1/ routes count; /health, /version, /metrics and the static mounts are left out.
    if (!pattern.starts_with("/v1/")) continue;
    // An ANY route is counted once, as GET, which is how the table requests it.
    std::istringstream each(methods == "ANY" ? "GET" : methods);
    for (std::string method; std::getline(each, method, ',');) {
      ++routes;
      EXPECT_TRUE(covered.contains(method + " " + pattern)) << method << " " << pattern;
    }
  }
  EXPECT_EQ(routes, 56);  // 55 routes, one of them with two methods
}

// Sends one request per refusal kind to a route any group may use; each must be refused with 403
// and an empty body, and where the cause is logged at info level, that line must appear.
TEST_F(Api, SessionCheckRefusals) {
  // A user whose group goes away, and a disabled user.
  auto g = Call("admin", "POST", "/v1/groups", R"({"name":"short-lived","can_read":true})");
  ASSERT_EQ(g.status, 200);
  const auto gid = Json::parse(g.body)["id"].get<std::int64_t>();
  ASSERT_EQ(
      Call("admin", "POST", "/v1/users",
           Json{{"name", "orphan"}, {"password", "p"}, {"group_id", gid}, {"enabled", true}}.dump())
          .status,
      200);
  ASSERT_EQ(
      Call("admin", "POST", "/v1/users",
           Json{{"name", "sleeper"}, {"password", "p"}, {"group_id", 0}, {"enabled", false}}.dump())
          .status,
      200);
  const std::string orphan = Login("orphan", "p");
  // Checked before the delete, so the later 403 comes from the missing group, not from a bad
  // login.
  ASSERT_EQ(Do("GET", "/v1/groups/token", "", {"Authorization: Bearer " + orphan}).status, 200);
  ASSERT_EQ(Call("admin", "DELETE", "/v1/groups/" + std::to_string(gid)).status, 200);

  const auto later = util::Time::Now().Add(1h);
  // The configurer's token from setup, used for the accepted-header checks at the end.
  const std::string good = tokens_.at("configurer");
  struct Case {
    std::string name, authorization, message;
  };
  // "expired" has no message because its line is logged at debug level and the service runs at
  // info.
  const Case cases[] = {
      {"no header", "", "Auth token not found"},
      {"bearer only", "Authorization: Bearer   ", "Auth token not found"},
      {"garbage", "Authorization: Bearer abc.def", "Unable to parse JWT"},
      {"other secret", "Authorization: Bearer " + Sign("configurer", later, "x"),
       "Unable to parse JWT"},
      {"expired", "Authorization: Bearer " + Sign("configurer", util::Time::Now().Add(-1s)),
       ""},  // logged at debug level
      {"unknown user", "Authorization: Bearer " + Sign("ghost", later), "user not found"},
      {"disabled user", "Authorization: Bearer " + Sign("sleeper", later), "user not enabled"},
      {"group deleted", "Authorization: Bearer " + orphan, "User without group"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // An empty authorization sends no Authorization header at all.
    if (!c.authorization.empty()) headers.push_back(c.authorization);
    const auto r = Do("GET", "/v1/groups/token", "", headers);
    EXPECT_EQ(r.status, 403) << c.name;
    // A refusal carries no body and no content-type, only the usual server header.
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_FALSE(r.Has("content-type")) << c.name;
    EXPECT_EQ(r.Header("server"), "LLC SPC VELMOR - N5") << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(service_->WaitForStderr(c.message, 5s)) << c.name;
    }
  }
  // Blanks around the token and no "Bearer" word are accepted; the exact
  // login target only skips the check.
  EXPECT_EQ(Do("GET", "/v1/groups/token", "", {"Authorization: Bearer     " + good + "   "}).status,
            200);
  // A token with no "Bearer" word before it is accepted too.
  EXPECT_EQ(Do("GET", "/v1/groups/token", "", {"Authorization: " + good}).status, 200);
  // Only the exact target /v1/login skips the session check: with "?lang=en" and no token the
  // request is refused before login runs.
  EXPECT_EQ(
      Do("POST", "/v1/login?lang=en", R"({"username":"reader","password":"reader-pass"})").status,
      403);
  // The claims are informational: a forged configure flag gives nothing.
  const std::string forged = Sign("reader", later, kSecret, true);
  // forged claims configure for the reader; /v1/users needs configure and the reader's group lacks
  // it, so the group decides, not the claim.
  EXPECT_EQ(Do("GET", "/v1/users", "", {"Authorization: Bearer " + forged}).status, 403);
}

// Checks that tokens made by PyJWT with the shared secret are accepted, that ones using alg "none"
// or an RSA key are refused, and that PyJWT decodes the service's own tokens.
TEST_F(Api, TokensOfPythonJWT) {
  // Skips when python3 cannot import both jwt and cryptography.
  if (std::system("/usr/bin/python3 -c 'import jwt, cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-jwt missing";
  // The reader's current generation goes into the claims, so only the algorithm and key decide the
  // outcome; the JSON text is also a valid Python dict literal.
  const std::string claims =
      "{\"user_name\": \"reader\", \"expires\": \"2200-01-01T00:00:00Z\", "
      "\"token_generation\": " +
      std::to_string(Generation("reader")) + "}";
  // key is Python source for the key, for example the quoted secret or an RSA key expression; the
  // command prints the encoded token, which Shell returns.
  auto token = [&](const std::string& key, const std::string& alg) {
    return Shell(
        "/usr/bin/python3 -c 'import jwt; from cryptography.hazmat.primitives.asymmetric import "
        "rsa; "
        "k = " +
        key + "; print(jwt.encode(" + claims + ", k, algorithm=\"" + alg + "\"))'");
  };
  // A fresh 2048-bit RSA key: an RS256 token must be refused whatever its key.
  const std::string rsa = "rsa.generate_private_key(public_exponent=65537, key_size=2048)";
  // HS256 and HS512 with the shared secret pass; "none" with no key and RS256 are refused with
  // 403.
  const std::pair<std::string, int> cases[] = {
      {token(std::string("\"") + kSecret + "\"", "HS256"), 200},
      {token(std::string("\"") + kSecret + "\"", "HS512"), 200},
      {token("None", "none"), 403},
      {token(rsa, "RS256"), 403},
  };
  for (const auto& [t, want] : cases) {
    // An empty token means the Python command failed, which would make the expected status
    // meaningless.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(Do("GET", "/v1/users/token", "", {"Authorization: Bearer " + t}).status, want) << t;
  }
  // And ours decodes there.
  const std::string ours = tokens_.at("reader");
  // PyJWT decodes our reader token with the secret and HS256 and must find user_name "reader".
  EXPECT_EQ(Shell("/usr/bin/python3 -c 'import jwt; print(jwt.decode(\"" + ours + "\", \"" +
                  kSecret + "\", algorithms=[\"HS256\"])[\"user_name\"])'"),
            "reader");
}

// Checks the login answer, the three refusals that share one error_type but log distinct messages,
// the delay on refusals and that no password reaches the journal or the log.
TEST_F(Api, LoginAnswersAndRefusals) {
  auto ok = Do("POST", "/v1/login", R"({"username":"reader","password":"reader-pass"})");
  ASSERT_EQ(ok.status, 200);
  const auto body = Json::parse(ok.body);
  // The token is also sent back in the Authorization header, with the "Bearer " prefix.
  EXPECT_EQ(ok.Header("authorization"), "Bearer " + body["token"].get<std::string>());
  EXPECT_TRUE(body.contains("expires"));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"username":"reader","password":"wrong"})", 401, "password incorrect: reader"},
      {R"({"username":"nobody","password":"x"})", 401, "user nobody not found"},
      {R"({"username":"sleeper2","password":"p"})", 401, "user sleeper2 record disabled"},
      {R"(not json)", 400, ""},
  };
  // sleeper2 is created before the loop runs, although its case is declared above.
  ASSERT_EQ(
      Call(
          "admin", "POST", "/v1/users",
          Json{{"name", "sleeper2"}, {"password", "p"}, {"group_id", 0}, {"enabled", false}}.dump())
          .status,
      200);
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = Do("POST", "/v1/login", c.body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << c.body;
    // Parsed without throwing, so a body that is not JSON fails the field checks below instead of
    // aborting the test.
    const auto err = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(err["error_type"],
              c.status == 401 ? "user not found or password incorrect" : "parse data error");
    if (!c.message.empty()) {
      EXPECT_EQ(err["message"], c.message);
    }
    if (c.status == 401) {
      // Each refused login answers after about a second; 900 ms leaves room for timer slack.
      EXPECT_GE(took, 900ms) << "refused logins are slowed down";
    }
  }
  // Journal: the login entry has no details; no entry and no log line holds a password.
  EXPECT_GT(Count("SELECT count(*) FROM users_log WHERE action = 'user login' AND details IS NULL"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM users_log WHERE details IS NOT NULL AND "
                  "position('-pass' in encode(details, 'escape')) > 0"),
            0);
  // The reader's password from setup is never written to stderr.
  EXPECT_EQ(service_->Stderr().find("reader-pass"), std::string::npos);
}

// An open console renews its token before it runs out; a user disabled
// since renews nothing.
TEST_F(Api, RenewedTokenKeepsTheSession) {
  // The same name each time, so the second POST updates the user created by the first, here only
  // its enabled flag.
  const auto renewer = [](bool enabled) {
    return Json{{"name", "renewer"},
                {"password", "renewer-pass"},
                {"group_id", group_ids_.at("reader")},
                {"enabled", enabled}}
        .dump();
  };
  ASSERT_EQ(Call("admin", "POST", "/v1/users", renewer(true)).status, 200);
  // Stored in tokens_ because Call reads tokens from there.
  tokens_["renewer"] = Login("renewer", "renewer-pass");
  const auto r = Call("renewer", "POST", "/v1/login/renew");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = Json::parse(r.body);
  const std::string renewed = body["token"];
  EXPECT_EQ(r.Header("authorization"), "Bearer " + renewed);
  EXPECT_TRUE(body.contains("expires"));
  // The renewed token is used directly and must name the same user.
  const auto self = Do("GET", "/v1/users/token", "", {"Authorization: Bearer " + renewed});
  ASSERT_EQ(self.status, 200);
  EXPECT_EQ(Json::parse(self.body)["name"], "renewer");

  ASSERT_EQ(Call("admin", "POST", "/v1/users", renewer(false)).status, 200);
  // Disabling ends the user's tokens, so the renewed token cannot renew again.
  EXPECT_EQ(Do("POST", "/v1/login/renew", "", {"Authorization: Bearer " + renewed}).status, 403);
}

// Covers a reader editing its own record, refusals to change others or the admin group, rights
// that take effect on the next request and passwords kept out of answers and journal.
TEST_F(Api, UsersAndGroupsEdges) {
  // A reader without configure changes only its own password.
  auto before = Json::parse(Call("configurer", "GET", "/v1/users/name/reader").body);
  // The reader asks for group 0 as well; only the password is taken, as the group check below
  // shows.
  auto r = Call("reader", "POST", "/v1/users",
                R"({"name":"reader","password":"new-pass","group_id":0,"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Json::parse(r.body).contains("password"));
  auto after = Json::parse(Call("configurer", "GET", "/v1/users/name/reader").body);
  EXPECT_EQ(after["group_id"], before["group_id"]);
  // The new password ends the reader's sessions: it logs in again.
  EXPECT_EQ(Call("reader", "GET", "/v1/scheme").status, 403);
  // Replaces the stored token so later tests that call as "reader" work again.
  tokens_["reader"] = Login("reader", "new-pass");
  EXPECT_FALSE(tokens_["reader"].empty());
  // Changing another user's record needs configure, which the reader's group lacks.
  EXPECT_EQ(Call("reader", "POST", "/v1/users", R"({"name":"writer","password":"x"})").status, 403);
  EXPECT_TRUE(
      service_->WaitForStderr("User can't change another user if don't have configure access", 5s));

  // The name differs from the system group only in case, and the refusal still names group
  // 'admin'.
  auto admin = Call("configurer", "POST", "/v1/groups", R"({"name":"Admin","can_read":false})");
  EXPECT_EQ(admin.status, 500);
  EXPECT_EQ(Json::parse(admin.body)["error_type"], "auth error");
  EXPECT_EQ(Json::parse(admin.body)["message"],
            "group 'admin' is a system group, no changes allowed");
  // A number as name is a parse error, 400, not a refusal.
  EXPECT_EQ(Call("configurer", "POST", "/v1/groups", R"({"name":5})").status, 400);

  // Taking a right away applies to the next request of an existing token.
  ASSERT_EQ(Call("configurer", "POST", "/v1/groups",
                 R"({"name":"writers","can_write":true,"can_read":true})")
                .status,
            200);
  EXPECT_EQ(
      Call("writer", "POST", "/v1/users", R"({"name":"writer","password":"writer-pass"})").status,
      200);
  // The group is saved again without can_read, which takes read away; the writer's existing token
  // is refused on its next request.
  ASSERT_EQ(
      Call("configurer", "POST", "/v1/groups", R"({"name":"writers","can_write":true})").status,
      200);
  EXPECT_EQ(
      Call("writer", "POST", "/v1/users", R"({"name":"writer","password":"writer-pass"})").status,
      403);

  // The user list holds no password field.
  EXPECT_EQ(Call("configurer", "GET", "/v1/users").body.find("password"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM users_log WHERE action = 'user create or update' AND "
                  "position('new-pass' in encode(details, 'escape')) > 0"),
            0);
  // Group changes are journaled too.
  EXPECT_GT(Count("SELECT count(*) FROM users_log WHERE action = 'group create or update'"), 0);
}

// The reader may run only reading commands; every command, also one with an unknown name, passes
// the admin's check and fails on circle "none" with 500.
TEST_F(Api, AReaderRunsOnlyCommandsThatRead) {
  const auto command = [](const std::string& name) {
    return Json{{"circle_id", "none"}, {"device_id", 1}, {"command_name", name}, {"in_args", {}}}
        .dump();
  };
  // Past the right, a command on a circle that does not exist fails with 500.
  struct Case {
    std::string name;
    int reader, admin;
  };
  // An unknown name is refused to the reader like a setter, so only listed reading commands pass.
  const Case cases[] = {
      {"StatusRequest", 500, 500}, {"AmplitudeMeasurementStart", 500, 500},
      {"SetAddr", 403, 500},       {"SetThreshold", 403, 500},
      {"RunCommand", 403, 500},    {"NoSuchCommand", 403, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("reader", "POST", "/v1/commands", command(c.name)).status, c.reader) << c.name;
    EXPECT_EQ(Call("admin", "POST", "/v1/commands", command(c.name)).status, c.admin) << c.name;
  }
  EXPECT_TRUE(service_->WaitForStderr("User group has can't policy for write", 5s));
}

TEST_F(Api, UsersWithoutGroupNeverBecomeAdministrators) {
  // An unknown or unreadable group_id is refused and nothing is stored.
  for (const std::string group_id : {"987654", "1e300", "-1e300", "1.5", "\"0\""}) {
    const auto r =
        Call("admin", "POST", "/v1/users",
             R"({"name":"drifter","password":"p","enabled":true,"group_id":)" + group_id + "}");
    EXPECT_EQ(r.status, 400) << group_id << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error_type", ""), "parse data error")
        << group_id;
  }
  // None of the refused requests stored a user.
  EXPECT_EQ(Call("admin", "GET", "/v1/users/name/drifter").status, 404);

  // Without a group_id, or after its group is deleted: no group, shown as null.
  ASSERT_EQ(
      Call("admin", "POST", "/v1/users", R"({"name":"nogroup","password":"p","enabled":true})")
          .status,
      200);
  auto g = Call("admin", "POST", "/v1/groups", R"({"name":"going","can_read":true})");
  ASSERT_EQ(g.status, 200);
  const auto gid = Json::parse(g.body)["id"].get<std::int64_t>();
  ASSERT_EQ(
      Call("admin", "POST", "/v1/users",
           Json{{"name", "left"}, {"password", "p"}, {"group_id", gid}, {"enabled", true}}.dump())
          .status,
      200);
  ASSERT_EQ(Call("admin", "DELETE", "/v1/groups/" + std::to_string(gid)).status, 200);
  // Both users show group_id as null, can log in, and hold no right: /v1/scheme needs read.
  for (const char* name : {"nogroup", "left"}) {
    const auto user = Call("admin", "GET", std::string("/v1/users/name/") + name);
    ASSERT_EQ(user.status, 200) << name;
    EXPECT_TRUE(Json::parse(user.body)["group_id"].is_null()) << name << ": " << user.body;
    const std::string token = Login(name, "p");
    ASSERT_FALSE(token.empty()) << name;
    EXPECT_EQ(Do("GET", "/v1/scheme", "", {"Authorization: Bearer " + token}).status, 403) << name;
  }
  const auto all = Json::parse(Call("admin", "GET", "/v1/users").body);
  for (const auto& u : all) {
    if (u["name"] == "nogroup" || u["name"] == "left") {
      EXPECT_TRUE(u["group_id"].is_null()) << u;
    }
  }
  // The database itself holds NULL, so null in the answers is not a rendering of some other value.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE name IN ('nogroup', 'left') AND group_id IS "
                  "NULL"),
            2);
}

// Group 0 refuses deletion with an auth error; afterwards it still exists, admin still belongs to
// it and still has its rights.
TEST_F(Api, TheAdministratorsGroupCannotBeDeleted) {
  const auto r = Call("admin", "DELETE", "/v1/groups/0");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body)["error_type"], "auth error");
  EXPECT_EQ(Json::parse(r.body)["message"], "group 'admin' is a system group, no changes allowed");
  EXPECT_EQ(Call("admin", "GET", "/v1/groups/id/0").status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE name = 'admin' AND group_id = 0"), 1);
  EXPECT_EQ(Call("admin", "GET", "/v1/users").status, 200);
}

TEST_F(Api, PasswordsReachNeitherTheLogNorTheAnswer) {
  struct Case {
    std::string who, target, body;
  };
  // A truncated JSON body, a form body, JSON with trailing text and a truncated user record; each
  // must be a 400 parse error that does not echo the body.
  const Case cases[] = {
      {"", "/v1/login", R"({"username":"reader","password":"hunter2-cut)"},
      {"", "/v1/login", "username=reader&password=hunter2-form"},
      {"", "/v1/login", R"({"username":"reader","password":"hunter2-tail"} x)"},
      {"admin", "/v1/users", R"({"name":"reader","password":"hunter2-user)"},
  };
  for (const auto& c : cases) {
    const auto r = Call(c.who, "POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error_type", ""), "parse data error")
        << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
  }
  // Each refusal writes its warning line, with the body's length only.
  EXPECT_TRUE(
      service_->WaitForStderr("request_body_length=" + std::to_string(cases[3].body.size()), 5s));
  // None of the four passwords appears anywhere in stderr.
  EXPECT_EQ(service_->Stderr().find("hunter2"), std::string::npos);
}

TEST_F(Api, TokensEndWithAPasswordChangeOrADisabling) {
  // An empty password is left out of the body, so toggling enabled does not change the password.
  const auto put = [](bool enabled, const std::string& password) {
    Json user = {{"name", "rotor"}, {"group_id", group_ids_.at("reader")}, {"enabled", enabled}};
    if (!password.empty()) user["password"] = password;
    return Call("admin", "POST", "/v1/users", user.dump()).status;
  };
  // /v1/scheme needs read, which rotor has through the readers group.
  const auto works = [](const std::string& token) {
    return Do("GET", "/v1/scheme", "", {"Authorization: Bearer " + token}).status == 200;
  };
  ASSERT_EQ(put(true, "one"), 200);
  const std::string first = Login("rotor", "one");
  ASSERT_TRUE(works(first));
  // Storing the same password again does not move the generation, so the first token still works.
  ASSERT_EQ(put(true, "one"), 200);  // the same password is no change
  EXPECT_TRUE(works(first));

  // A new password ends the first token, and its refusal is logged.
  ASSERT_EQ(put(true, "two"), 200);
  EXPECT_FALSE(works(first));
  EXPECT_TRUE(service_->WaitForStderr("token of an older generation", 5s));
  const std::string second = Login("rotor", "two");
  ASSERT_TRUE(works(second));

  // Disabling ends the token; enabling again does not revive it, but a fresh login works.
  ASSERT_EQ(put(false, ""), 200);
  ASSERT_EQ(put(true, ""), 200);
  EXPECT_FALSE(works(second)) << "a disabled user's tokens stay ended when it is enabled again";
  EXPECT_TRUE(works(Login("rotor", "two")));

  // A user changing its own password ends its own sessions too.
  std::string own = Login("rotor", "two");
  // The user's own token and a body with only name and password: it changes its own password.
  ASSERT_EQ(Do("POST", "/v1/users", R"({"name":"rotor","password":"three"})",
               {"Authorization: Bearer " + own})
                .status,
            200);
  EXPECT_FALSE(works(own));
  EXPECT_TRUE(works(Login("rotor", "three")));
}

// Checks router answers for unknown paths and methods, the 1 MiB body cap for announced and
// chunked bodies, and keep-alive with pipelining.
TEST_F(Api, RouterAnswersAndLimits) {
  // An unknown path gets a plain 404 text and no server header, unlike routed answers.
  auto missing = Do("GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_FALSE(missing.Has("server"));
  auto wrong_method = Do("PUT", "/v1/groups");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body, "");
  EXPECT_FALSE(wrong_method.Has("server"));
  // A trailing slash matches no route.
  EXPECT_EQ(Do("GET", "/v1/users/").status, 404);
  auto version = Do("GET", "/version");
  EXPECT_NE(version.body.find("version=1.2.29"), std::string::npos) << version.body;

  // A body over 1 MiB is refused from its announced length, before it is sent.
  HttpClient big(port_);
  // 1048577 is 1 MiB + 1 byte: refused from the header alone, no body follows.
  ASSERT_TRUE(big.SendRaw("POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
  EXPECT_EQ(big.Read().status, 413);
  // A chunked one as soon as it passes the cap.
  HttpClient chunked(port_);
  // Chunks of 64 KiB: sixteen make exactly 1 MiB, so the seventeenth passes the cap; the loop
  // stops early if a send fails because the service closed the connection.
  ASSERT_TRUE(
      chunked.SendRaw("POST /v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(64 * 1024, 'x');
  char size[16];
  // The chunk size line is hex: 65536 gives "10000\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    if (!chunked.SendRaw(size + chunk + "\r\n")) refused = true;
  }
  EXPECT_EQ(chunked.Read().status, 413);

  // Keep-alive and pipelining on one connection.
  HttpClient pipe(port_);
  // Both requests go in one write; answers must come back in order, 200 for /version and then 204
  // for /health.
  ASSERT_TRUE(pipe.SendRaw(
      "GET /version HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(pipe.Read().status, 200);
  EXPECT_EQ(pipe.Read().status, 204);
}

// /main serves the static folder and falls back to its index.html for any path it cannot serve
// from inside the folder; /docs does the same with the swagger folder.
TEST_F(Api, StaticMounts) {
  struct Case {
    std::string target;
    int status;
    std::string body, type;
  };
  // Traversal, raw or percent-encoded, gets the entry page; the link pointing outside the folder
  // gets 404 rather than the fallback.
  const Case cases[] = {
      {"/main/app.js", 200, "console.log('app');", "text/javascript; charset=utf-8"},
      {"/main/some/client/route", 200, "<html>entry</html>", "text/html; charset=utf-8"},
      {"/main/", 200, "<html>entry</html>", "text/html; charset=utf-8"},
      {"/main/sub", 200, "<html>entry</html>", "text/html; charset=utf-8"},
      {"/main/../../../../etc/passwd", 200, "<html>entry</html>", "text/html; charset=utf-8"},
      {"/main/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 200, "<html>entry</html>",
       "text/html; charset=utf-8"},
      {"/main/..%2fsecret.txt", 200, "<html>entry</html>", "text/html; charset=utf-8"},
      {"/main/leak.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/docs/x.json", 200, "{\"x\":1}", "application/json"},
      {"/docs/nothing", 200, "<html>docs</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
  }
  // The full answer gives the last-modified value used by the conditional request below.
  const auto full = Do("GET", "/main/app.js");
  auto ranged = Do("GET", "/main/app.js", "", {"Range: bytes=0-6"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "console");
  // Bytes 0 to 6 are "console"; 19 is the length of "console.log('app');".
  EXPECT_EQ(ranged.Header("content-range"), "bytes 0-6/19");
  // The range starts past the 19-byte file, so it cannot be satisfied: 416.
  EXPECT_EQ(Do("GET", "/main/app.js", "", {"Range: bytes=100-"}).status, 416);
  EXPECT_EQ(
      Do("GET", "/main/app.js", "", {"If-Modified-Since: " + full.Header("last-modified")}).status,
      304);
  // The root redirects to /main (301 in the route table).
  auto redirect = Do("GET", "/");
  EXPECT_EQ(redirect.Header("location"), "/main");

  // The operator page runs only its own files; every answer keeps its content type.
  for (const char* target : {"/main/", "/main/app.js", "/main/some/client/route"}) {
    const auto r = Do("GET", target);
    const auto policy = r.Header("content-security-policy");
    for (const char* directive : {"default-src 'self'", "script-src 'self'", "object-src 'none'",
                                  "frame-ancestors 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << target << ": " << policy;
    }
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << target;
  }
  // Also 404s, metrics and the redirect carry nosniff.
  for (const char* target : {"/docs/x.json", "/main/leak.txt", "/nope", "/metrics", "/"}) {
    EXPECT_EQ(Do("GET", target).Header("x-content-type-options"), "nosniff") << target;
  }
}

// Checks that a request shows in the counters and that promtool can parse the page.
TEST_F(Api, MetricsPageParsesAndMasksNothing) {
  // Makes one counted request.
  ASSERT_EQ(Call("reader", "GET", "/v1/groups/token").status, 200);
  // A response is counted once it is written, so the client may read it a moment earlier.
  const std::string counted =
      "mt_template_http_api_response_counter{path=\"/v1/groups/token\",status_code=\"200\"}";
  auto page = Do("GET", "/metrics");
  // Polls up to 100 times 20 ms, about 2 s, for the response counter to show.
  for (int i = 0; i < 100 && page.body.find(counted) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = Do("GET", "/metrics");
  }
  ASSERT_EQ(page.status, 200);
  // The request counter is labelled by path only, the response counter by path and status code.
  EXPECT_NE(page.body.find("mt_template_http_api_request_counter{path=\"/v1/groups/token\"}"),
            std::string::npos);
  EXPECT_NE(page.body.find(counted), std::string::npos);
  EXPECT_NE(page.body.find("mt_template_panic_counter 0"), std::string::npos);
  EXPECT_NE(page.body.find("process_start_time_seconds"), std::string::npos);
  // The content checks above run even where promtool is missing.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing";
  // Written under files_, which TearDownTestSuite removes.
  const auto file = files_ / "metrics.txt";
  std::ofstream(file) << page.body;
  // The exit code is appended so the checks can tell a parse error from naming remarks.
  const std::string out = Shell("promtool check metrics < " + file.string() + " 2>&1; echo rc=$?");
  // Only the four fixed names may draw naming remarks (exit 3); a parse error is exit 1.
  EXPECT_TRUE(out.ends_with("rc=0") || out.ends_with("rc=3")) << out;
  std::istringstream lines(out);
  // Each remark line must be about one of the fixed names.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("rc=")) continue;
    EXPECT_TRUE(line.find("http_api_") != std::string::npos ||
                line.find("panic_counter") != std::string::npos)
        << line;
  }
}

// Checks that a paged events answer returns every row in order, in JSON and CSV, and that a
// database failure mid-stream cuts the answer off while a failure on the first page gives the
// usual 500.
TEST_F(Api, EventsAnswerStreamsEveryPageAndIsCutShortWhenTheDatabaseFails) {
  // Runs of seven equal times, which the pages of a thousand rows cut; the
  // ids grow with the time, so newest first is ids falling.
  ASSERT_TRUE(
      Exec("INSERT INTO events (timestamp, type, circle_id, device_id, message) "
           "SELECT '2001-01-01T00:00:00Z'::timestamptz + (g / 7) * interval '1 second', 'alarm', "
           "'c', 1, 'Alarm state' FROM generate_series(1, 2500) g"));
  const std::string window = "begin=2001-01-01T00:00:00Z&end=2001-01-02T00:00:00Z";
  auto json = Call("reader", "GET", "/v1/events?" + window);
  ASSERT_EQ(json.status, 200) << json.body.substr(0, 300);
  EXPECT_EQ(json.Header("content-type"), "application/json");
  // The answer is streamed in chunks, not built in full first.
  EXPECT_EQ(json.Header("transfer-encoding"), "chunked");
  const auto answer = Json::parse(json.body);
  EXPECT_EQ(answer["begin"], "2001-01-01T00:00:00Z");
  const auto& events = answer["events"];
  ASSERT_EQ(events.size(), 2500u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Strictly falling ids show that no row is repeated or skipped where a page ends inside a run
    // of equal times.
    ASSERT_LT(events[i]["id"], events[i - 1]["id"]) << i;
    // Every page translated (Russian without a language).
    ASSERT_EQ(events[i]["type"], events[0]["type"]) << i;
  }
  // The stored type 'alarm' is shown translated, not raw.
  EXPECT_NE(events[0]["type"], "alarm");
  auto csv = Call("reader", "GET", "/v1/events?type=csv&" + window);
  ASSERT_EQ(csv.status, 200);
  // One line per event plus one more: 2500 events give 2501 newlines.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2501);

  // 12 MB of answer, far more than the socket buffers of a client that
  // stops reading take; the rows the database can no longer give cut it short.
  ASSERT_TRUE(
      Exec("INSERT INTO events (timestamp, type, circle_id, device_id, message) "
           "SELECT '2002-01-01T00:00:00Z'::timestamptz + g * interval '1 second', 'alarm', 'c', 1, "
           "repeat('m', 300) FROM generate_series(1, 30000) g"));
  // The destructor renames the table back even when an ASSERT returns early, so later tests find
  // events again.
  struct Restore {
    ~Restore() { Exec("ALTER TABLE IF EXISTS events_away RENAME TO events"); }
  } restore;
  // A raw socket rather than HttpClient, so the receive buffer can be made small and reading can
  // stop part way.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A 4 KiB receive buffer fills fast, so the service must stop writing and wait between pages.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // recv gives up after 60 s, which ends the loops below instead of hanging the test.
  timeval hang_guard{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request =
      "GET /v1/events?begin=2002-01-01T00:00:00Z&end=2002-02-01T00:00:00Z HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nAuthorization: Bearer " +
      tokens_.at("reader") + "\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[65536];
  auto receive = [&] {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  // The answer has begun: its first page was read.
  while (got.find("\r\n\r\n") == std::string::npos || got.size() <= got.find("\r\n\r\n") + 4) {
    ASSERT_TRUE(receive()) << got;
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  // Renamed while the answer is in flight, so the service's next page query fails.
  ASSERT_TRUE(Exec("ALTER TABLE events RENAME TO events_away"));
  // Drains until the service closes the connection or the receive timeout ends it.
  while (receive()) {
  }
  ::close(fd);
  // More than 64 KiB arrived, so the cut came after the answer had begun.
  EXPECT_GT(got.size(), 64u * 1024);
  // A chunked answer ends with the zero-length chunk; its absence shows the answer was cut, not
  // finished.
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "the answer looks whole";
  EXPECT_TRUE(service_->WaitForStderr("Answer cut short", 10s));
  EXPECT_NE(service_->Stderr().find("unable to get events"), std::string::npos);

  // Failing at the first page, before the answer begins: the usual error.
  auto failed = Call("reader", "GET", "/v1/events?" + window);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body).value("message", "").rfind("unable to get events", 0), 0u)
      << failed.body;
  // The database's own text stays in the log.
  for (const char* word : {"SELECT", "events_away", "relation", "timestamp"}) {
    // SQL text, the table name and database wording stay out of the answer.
    EXPECT_EQ(failed.body.find(word), std::string::npos) << word << ": " << failed.body;
  }
}

// Entries under /proc/<pid>/<what> ("fd", "task"): the descriptors or threads of a process.
int ProcEntries(pid_t pid, const char* what) {
  // Errors end the count instead of throwing; a process that has gone gives 0.
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Refused logins answer after their delay from a timer: while many wait, the
// service holds no thread for them.
TEST_F(Api, RefusedLoginsWaitWithoutHoldingThreads) {
  // Counts the service's threads before, during and after 40 refused logins.
  const pid_t pid = service_->Pid();
  const int before = ProcEntries(pid, "task");
  constexpr int kLogins = 40;
  std::vector<std::unique_ptr<HttpClient>> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port_));
    // Only sends, so all 40 are waiting on their delay at once.
    ASSERT_TRUE(
        clients.back()->Send("POST", "/v1/login", R"({"username":"reader","password":"wrong"})"));
  }
  // Past the password checks, before the answers are due.
  std::this_thread::sleep_for(600ms);
  int waiting = ProcEntries(pid, "task");
  // Keeps the lowest of five samples, so a thread that exists only briefly does not count.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    waiting = std::min(waiting, ProcEntries(pid, "task"));
  }
  for (auto& c : clients) EXPECT_EQ(c->Read().status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "refused logins are slowed down";
  // Fewer than 20 extra threads while 40 logins wait: the waits are not one thread each.
  EXPECT_LT(waiting - before, kLogins / 2)
      << before << " threads before, " << waiting << " while the answers waited";
}

// Streams past a cap are refused before the upgrade; the open ones cost a
// descriptor and two threads each at most (the writer, and the bus's lane to
// it), and give their places back.
TEST_F(Api, StreamsAreCappedAndStayWithinBudget) {
  // Nine users: eight of 32 streams fill the 256 cap, the ninth, with no stream of its own, meets
  // the global limit.
  constexpr int kTotal = 256, kPerUser = 32;
  std::vector<std::string> tokens;
  for (int i = 0; i <= kTotal / kPerUser; ++i) {
    const std::string user = "streamer" + std::to_string(i);
    ASSERT_EQ(Call("admin", "POST", "/v1/users",
                   Json{{"name", user},
                        {"password", user + "-pass"},
                        {"group_id", group_ids_.at("reader")},
                        {"enabled", true}}
                       .dump())
                  .status,
              200);
    tokens.push_back(Login(user, user + "-pass"));
    ASSERT_FALSE(tokens.back().empty());
  }
  std::vector<std::unique_ptr<HttpClient>> open;
  // The answer to an upgrade as `token`; the connection stays open in `open`.
  auto upgrade = [&](const std::string& token) {
    open.push_back(std::make_unique<HttpClient>(port_));
    // The fixed handshake headers of a WebSocket upgrade; a failed send returns a default-built
    // response.
    if (!open.back()->Send(
            "GET", "/v1/ws/events/" + token, {},
            {"Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"})) {
      return HttpResponse{};
    }
    return open.back()->Read();
  };
  const pid_t pid = service_->Pid();
  const int fds_before = ProcEntries(pid, "fd"), tasks_before = ProcEntries(pid, "task");

  // The 33rd stream of user 0 is refused with 429, the per-user cap, before the total is reached.
  for (int i = 0; i < kPerUser; ++i) ASSERT_EQ(upgrade(tokens[0]).status, 101) << i;
  const auto mine = upgrade(tokens[0]);
  EXPECT_EQ(mine.status, 429);
  EXPECT_EQ(Json::parse(mine.body, nullptr, false).value("error_type", ""), "too many streams");
  for (int u = 1; u < kTotal / kPerUser; ++u) {
    for (int i = 0; i < kPerUser; ++i) ASSERT_EQ(upgrade(tokens[u]).status, 101) << u << " " << i;
  }
  // 256 streams are open; the ninth user has none, so this refusal is the global cap, 503.
  const auto full = upgrade(tokens.back());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(Json::parse(full.body, nullptr, false).value("message", ""),
            "at most 256 live streams may be open at once");

  const int fds = ProcEntries(pid, "fd") - fds_before;
  const int tasks = ProcEntries(pid, "task") - tasks_before;
  std::cout << "[ figures  ] " << kTotal << " streams: +" << fds << " descriptors, +" << tasks
            << " threads\n";
  // About one descriptor and at most two threads per stream, with 32 of slack for other work.
  EXPECT_LE(fds, kTotal + 32);
  EXPECT_LE(tasks, 2 * kTotal + 32);

  // Gone streams give their places and their threads back.
  open.clear();
  bool admitted = false;
  // Retries for up to 20 s until the ninth user is admitted, which shows the places were given
  // back; each try closes at once.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !admitted && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    admitted = upgrade(tokens.back()).status == 101;
    open.clear();
  }
  EXPECT_TRUE(admitted);
  bool released = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !released && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    // Threads are back within 8 of the count before the streams opened.
    released = ProcEntries(pid, "task") <= tasks_before + 8;
  }
  EXPECT_TRUE(released) << ProcEntries(pid, "task") << " threads, " << tasks_before << " before";
}

// Last: stops the service. A slow request holds the stop open; health
// answers 503 meanwhile on a connection opened before, then the process exits 0.
TEST_F(Api, StopAnswersHealth503ThenExitsZero) {
  // Both connect before the stop, because the stop is checked on connections that already exist.
  HttpClient slow(port_), probe(port_);
  ASSERT_TRUE(slow.Connect());
  ASSERT_TRUE(probe.Connect());
  ASSERT_EQ(probe.Do("GET", "/health").status, 204);
  // A refused login is held back about a second, so it is still running when the stop begins.
  ASSERT_TRUE(slow.Send("POST", "/v1/login", R"({"username":"reader","password":"wrong"})"));
  // Gives the login time to reach the service before the signal.
  std::this_thread::sleep_for(200ms);
  service_->Signal(SIGTERM);
  ASSERT_TRUE(service_->WaitForStderr("We got terminated, shutdown application...", 10s));
  std::this_thread::sleep_for(100ms);
  const auto health = probe.Do("GET", "/health");
  // Health on the kept-open connection answers 503 once the stop has begun.
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "We have shutdown");
  // The slow login still gets its 401: the stop waits for requests in flight.
  EXPECT_EQ(slow.Read().status, 401);
  // The process exits with code 0; TearDownTestSuite then only deletes the stopped Service.
  EXPECT_EQ(service_->Wait(60s), 0) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("HTTP server closed"), std::string::npos);
}

}  // namespace
}  // namespace velmor::testing
