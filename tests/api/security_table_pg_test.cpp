// Hostile clients against the real binary, as one table a reviewer reads top
// to bottom: tokens, paths, archive entries, secrets in every output, caps
// and deadlines. Each row is a request and the answer it must get.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "processors/api/backup_zip.h"
#include "processors/api/token.h"
#include "processors/api/zip_edit.h"
#include "types/auth/user.h"
#include "util/json.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = util::Json;

// Distinct texts, so that SecretsInEveryOutput can search every answer and log for them.
constexpr const char* kSecret = "token-secret-of-the-table";
constexpr const char* kAdminPassword = "admin-pass-of-the-table";
constexpr const char* kRestorePassword = "restore-pass-of-the-table";
const std::string kFormType = "Content-Type: multipart/form-data; boundary=Bnd7x";

// The order must match the names array in Name, which indexes by the enum's value.
enum class Token { kNone, kBad, kExpired, kReader, kWriter, kAdmin };

// Maps a token kind to its label for failure messages, indexing the array by enumerator.
const char* Name(Token t) {
  static const char* const names[] = {"none", "bad", "expired", "reader", "writer", "admin"};
  return names[static_cast<int>(t)];
}

// The connection ended without an answer.
constexpr int kClosed = 0;

// The expected status first, so that a column of them reads down the table.
struct Row {
  // Later members have defaults, so most rows give only status, method, target and token.
  int status;
  std::string method, target;
  Token token;
  std::string body = {};
  std::vector<std::string> headers = {};
  std::string absent = {};  // text the answer must not hold
};

// Builds a multipart body with a single part named "file". Its boundary must be the "Bnd7x" that
// kFormType announces.
std::string Form(const std::string& file_name, const std::string& content) {
  return "--Bnd7x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--Bnd7x--\r\n";
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One archive entry. For a link, `content` is the link's target and is stored as the entry's data.
struct Entry {
  std::string name, content;
  bool link = false;  // a symbolic link to `content`
};

// An archive of `entries`, built with libzip, which writes a name as given
// (ZipBuilder would too, but cannot mark a link).
std::string Zip(const fs::path& dir, const std::vector<Entry>& entries) {
  // The counter gives each archive its own file, so building a new archive never overwrites the
  // bytes of an earlier one.
  static int counter = 0;
  const auto path = dir / ("archive-" + std::to_string(counter++) + ".zip");
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), src, 0);
    // The upper 16 bits of the external attributes hold the Unix mode. S_IFLNK with 0777 marks the
    // entry as a symbolic link.
    if (e.link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  zip_close(za);
  return Slurp(path);
}

// Renames `from` to `to` (same length) in finished archive bytes: libzip
// refuses to write one name twice.
std::string Renamed(std::string bytes, const std::string& from, const std::string& to) {
  // Every occurrence is replaced, both in the local header and in the central directory. Only
  // to.size() characters are overwritten, which is why the lengths must match. The search resumes
  // at the replaced spot, which no longer matches `from`.
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, to.size(), to);
  }
  return bytes;
}

// The archive with the recorded size of entry `name` set to `size`.
std::string Understated(std::string bytes, const std::string& name, std::uint32_t size) {
  // Works on the copy taken by value, so the caller's archive bytes stay as they were.
  Understate(bytes, name, size);
  return bytes;
}

// Two lowercase digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string Hex(const types::auth::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Encodes only complete 3-byte groups and adds no padding. For example, 10 bytes give 3 groups, or
// 12 characters, and the last byte is dropped. Because the groups start at the first byte, the
// output is a prefix of any standard Base64 encoding of the same bytes.
std::string Base64(const types::auth::Bytes& b) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i + 2 < b.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  return out;  // the whole triples are enough to recognise the digest
}

// What ends a connection that got no answer: kClosed when the service closed
// it (within a minute, a bound that only catches a hang), else the answer's
// status, or -1 when it is still open.
int EndOf(HttpClient& c) {
  // Returns an answer's status as soon as one arrives. It returns kClosed once the client sees the
  // connection shut, and gives up with -1 after a minute.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    const auto r = c.Read();
    if (r.status != 0) return r.status;
    if (!c.Open()) return kClosed;
  }
  return -1;
}

class SecurityTable : public ::testing::Test {
 protected:
  // A failure here must fail every test: gtest would report the suite's
  // tests as skipped, and ctest would count them so.
  static void SetUpTestSuite() {
    // Without a test database the service is not started and setup_error_ stays empty. SetUp then
    // leaves the skipping to VELMOR_REQUIRE_DATABASE.
    if (TestDatabase::Get()) setup_error_ = StartService();
  }
  static std::string StartService() {
    // The per-process name keeps parallel runs of this suite out of each other's directories.
    dir_ = fs::temp_directory_path() / ("velmor-security-" + std::to_string(::getpid()));
    for (const char* sub : {"static/sub", "docs", "opt", "systemd", "tmp"})
      fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "static/index.html") << "<html>entry</html>";
    std::ofstream(dir_ / "docs/index.html") << "<html>docs</html>";
    std::ofstream(dir_ / "outside.txt") << "outside-the-mounts";
    // A link inside the static mount that points at a file outside it. Paths expects it not to be
    // served.
    fs::create_symlink(dir_ / "outside.txt", dir_ / "static/leak.txt");
    port_ = FreePort();
    const std::string config =
        "[log]\nlevel = \"debug\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(port_) +
        "\"\nstatic_destination = \"" + (dir_ / "static").string() +
        "\"\nswagger_destination = \"" + (dir_ / "docs").string() +
        "\"\nexecutable_directory = \"" + (dir_ / "opt").string() + "\"\nsystemd_directory = \"" +
        (dir_ / "systemd").string() + "\"\n[auth]\nsecret = \"" + kSecret +
        "\"\nadmin_password = \"" + kAdminPassword + "\"\nrestore_password = \"" +
        kRestorePassword + "\"\n[db]\ndsn = \"" + TestDatabase::Get()->DSN() +
        "\"\ntimeout = \"20s\"\n";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // TMPDIR is set only while the service starts, so its uploads and unpacked packages go to
    // dir_/tmp, where ExpectNothingChanged looks for leftovers.
    service_ = new Service({"-config", "site"}, {{"site.toml", config}});
    ::unsetenv("TMPDIR");
    if (!service_->WaitForStderr("HTTP API server started", 60s)) return service_->Stderr();
    tokens_[Token::kAdmin] = Login("admin", kAdminPassword);
    if (tokens_[Token::kAdmin].empty()) return "admin cannot log in";
    // Creates a group "readers" with only can_read and a group "writers" with only can_write, then
    // a user in each, and logs them in. Any failed step returns its message as the suite's setup
    // error.
    for (const auto& [token, user, right] : {std::tuple{Token::kReader, "reader", "can_read"},
                                             std::tuple{Token::kWriter, "writer", "can_write"}}) {
      auto g = Call(Token::kAdmin, "POST", "/v1/groups",
                    Json{{"name", std::string(user) + "s"}, {right, true}}.dump());
      if (g.status != 200) return "group: " + g.body;
      auto u = Call(Token::kAdmin, "POST", "/v1/users",
                    Json{{"name", user},
                         {"password", Password(user)},
                         {"group_id", Json::parse(g.body)["id"]},
                         {"enabled", true}}
                        .dump());
      if (u.status != 200) return "user: " + u.body;
      tokens_[token] = Login(user, Password(user));
      if (tokens_[token].empty()) return std::string(user) + " cannot log in";
    }
    // A token for the admin with a future expiry and the current generation. Only the signing
    // secret is wrong, so a refusal can come from the signature alone.
    tokens_[Token::kBad] = Sign(util::Time::Now().Add(1h), "another-secret");
    // The right secret, but an expiry one second past, so a refusal can come from the expiry
    // alone.
    tokens_[Token::kExpired] = Sign(util::Time::Now().Add(-1s), kSecret);
    return {};
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static std::string Password(const std::string& user) { return user + "-pass-of-the-table"; }
  // An administrator's token of the current generation, signed with `secret`.
  static std::string Sign(util::Time expires, const std::string& secret) {
    processors::api::Token t;
    t.UserName = "admin";
    t.Expires = expires;
    t.CanConfigure = true;
    // The generation is read from the database so that these tokens differ from a real admin token
    // only in secret or expiry.
    t.Generation = AdminGeneration();
    return *t.JWT(secret);
  }
  static std::int64_t AdminGeneration() {
    auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                               {.max_connections = 1, .timeout = 20s, .setup = {}});
    if (!pool) return 0;
    auto rows =
        (*pool)->Query(db::After(20s), "SELECT token_generation FROM users WHERE name = 'admin'");
    // Falls back to 0 when the pool cannot open, the query fails or there is no admin row.
    return rows && rows->Size() > 0 ? (*rows)[0].Get<std::int64_t>(0).value_or(0) : 0;
  }
  static std::string Login(const std::string& user, const std::string& password) {
    HttpClient c(port_);
    auto r = c.Do("POST", "/v1/login", Json{{"username", user}, {"password", password}}.dump());
    // Any status but 200 gives an empty string, which StartService and the tests treat as a failed
    // login.
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : "";
  }
  static HttpResponse Call(Token who, const std::string& method, const std::string& target,
                           const std::string& body = {}, std::vector<std::string> headers = {}) {
    // `headers` is taken by value, so adding the bearer header leaves the caller's row untouched.
    // Each call opens its own connection.
    if (who != Token::kNone) headers.push_back("Authorization: Bearer " + tokens_.at(who));
    HttpClient c(port_);
    return c.Do(method, target, body, headers);
  }
  static void Check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      const auto r = Call(row.token, row.method, row.target, row.body, row.headers);
      // The target is cut to 120 characters and the body to 300, so long archive forms do not
      // flood the failure output.
      const std::string what = row.method + " " + row.target.substr(0, 120) + " as " +
                               Name(row.token) + ": " + r.body.substr(0, 300);
      EXPECT_EQ(r.status, row.status) << what;
      if (!row.absent.empty()) {
        EXPECT_EQ(r.body.find(row.absent), std::string::npos) << what;
      }
    }
  }
  // Nothing of a refused package or archive was installed, restored or kept.
  static void ExpectNothingChanged() {
    EXPECT_TRUE(fs::is_empty(dir_ / "opt")) << "an update was installed";
    EXPECT_TRUE(fs::is_empty(dir_ / "systemd"));
    // Uploads and unpacked packages (the service's own working directory is no
    // leftover); an upload may go a moment after its answer.
    auto left = [] {
      // Only entries named "velmorapi_" count, so the service's own working directory in tmp is
      // not reported.
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
        if (e.path().filename().string().starts_with("velmorapi_")) found.push_back(e.path());
      }
      return found;
    };
    // Waits up to 100 × 100 ms = 10 s for such entries to go before reporting each one that stays.
    for (int i = 0; i < 100 && !left().empty(); ++i) std::this_thread::sleep_for(100ms);
    for (const auto& path : left()) ADD_FAILURE() << "left behind: " << path;
    EXPECT_EQ(service_->Stderr().find("Ready to restart"), std::string::npos);
    // A refused update or restore must not have stopped or restarted the service.
    EXPECT_TRUE(service_->Running());
  }

  // Suite-wide state, set once in SetUpTestSuite and shared by every test. The tokens read by
  // later tests depend on the order in which StartService filled them.
  static inline Service* service_ = nullptr;
  static inline int port_ = 0;
  static inline fs::path dir_;
  static inline std::string setup_error_;
  static inline std::map<Token, std::string> tokens_;
};

using enum Token;

TEST_F(SecurityTable, Tokens) {
  // A window in 1970, so the DELETE row by the writer asks to clear only entries from that day.
  const std::string past = "?begin=1970-01-02T00:00:00Z&end=1970-01-03T00:00:00Z";
  Check({
      // Reading the scheme needs the read right and a valid session.
      {403, "GET", "/v1/scheme", kNone},
      {403, "GET", "/v1/scheme", kBad},
      {403, "GET", "/v1/scheme", kExpired},
      {200, "GET", "/v1/scheme", kReader},
      {403, "GET", "/v1/scheme", kWriter},
      {200, "GET", "/v1/scheme", kAdmin},
      // The journal and the history: read; clearing it: write.
      {403, "GET", "/v1/events" + past, kExpired},
      {403, "DELETE", "/v1/events" + past, kReader},
      {403, "DELETE", "/v1/events" + past, kBad},
      {204, "DELETE", "/v1/logs/system" + past, kWriter},
      // Users, groups and maintenance: configure only.
      {403, "GET", "/v1/users", kReader},
      {403, "GET", "/v1/users", kWriter},
      {403, "GET", "/v1/users", kExpired},
      {200, "GET", "/v1/users", kAdmin},
      {403, "POST", "/v1/groups", kWriter, R"({"name":"w","can_configure":true})"},
      {403, "POST", "/v1/users", kReader,
       R"({"name":"admin","password":"x","group_id":0,"enabled":true})"},
      {403, "GET", "/v1/service/backup", kWriter},
      {403, "GET", "/v1/service/backup", kBad},
      {403, "POST", "/v1/service/restore", kReader, Form("b.zip", "x"), {kFormType}},
      {403, "POST", "/v1/service/update", kWriter, Form("velmorapi-v9.gz", "x"), {kFormType}},
      {403, "GET", "/v1/service/restart", kWriter},
      {403, "GET", "/v1/service/shutdown", kExpired},
      {403, "POST", "/v1/datetime", kWriter, "{}"},
      // A token in the path of a stream is checked like one in the header.
      {403, "GET", "/v1/ws/events/not.a.token", kNone},
      {403, "GET", "/v1/ws/logs/" + tokens_.at(kExpired), kNone},
      {403, "GET", "/v1/ws/logs/" + tokens_.at(kBad), kNone},
      // The login itself needs nothing, and gives nothing for a wrong password.
      {401, "POST", "/v1/login", kNone, R"({"username":"admin","password":"wrong"})", {}, "token"},
  });
}

// A 200 row with an `absent` text allows any page the mount serves, but never the content of a
// file outside it. "root:" would show a password file, and "outside-the-mounts" would show
// outside.txt.
TEST_F(SecurityTable, Paths) {
  Check({
      // Static mounts: whatever a path says, nothing outside them is served.
      {200, "GET", "/main/../../../../etc/passwd", kNone, "", {}, "root:"},
      {200, "GET", "/main/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", kNone, "", {}, "root:"},
      {200, "GET", "/main/%2E%2E%2F%2E%2E%2Foutside.txt", kNone, "", {}, "outside-the-mounts"},
      {200, "GET", "/main/..%5c..%5coutside.txt", kNone, "", {}, "outside-the-mounts"},
      {404, "GET", "/main/leak.txt", kNone, "", {}, "outside-the-mounts"},
      {200, "GET", "/docs/../outside.txt", kNone, "", {}, "outside-the-mounts"},
      {200, "GET", "/docs/%2e%2e/outside.txt", kNone, "", {}, "outside-the-mounts"},
      {200, "GET", "/main/index.html%00.js", kNone},
      {200, "GET", "/main/%00", kNone},
      // API paths: a name with dots, slashes or NUL names nothing.
      {404, "GET", "/v1/scheme/circle/..%2F..%2Fetc", kReader},
      {400, "GET", "/v1/scheme/circle/%2e%2e", kReader},
      {404, "GET", "/v1/scheme/circle/a%00b", kReader},
      {400, "POST", "/v1/scheme/circle", kWriter, R"({"id":"../../etc"})"},
      {400, "POST", "/v1/scheme/circle", kWriter, R"({"id":"a\u0000b"})"},
      {404, "GET", "/v1/options/..%2F..%2Fetc%2Fpasswd/1", kReader, "", {}, "root:"},
      {400, "GET", "/v1/options/%2e%2e/1", kReader},
      {404, "GET", "/v1/users/name/..%2Fadmin", kAdmin},
      {404, "GET", "/v1/users/name/admin%00", kAdmin},
      {404, "GET", "/v1/service/logs/..%2F..%2Fmain/debug", kAdmin},
      {400, "GET", "/v1/service/logs/%2e%2e/debug", kAdmin},
      {404, "GET", "/v1/../v1/users", kNone},
      {404, "GET", "/v1/%2e%2e/v1/users", kNone},
  });
}

TEST_F(SecurityTable, ArchiveEntries) {
  // An empty JSON array, so each restore row is refused for its added entry or its size and not
  // for the group data.
  const std::string groups = "[]\n";
  const std::string exe = "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\necho 2.0\n";
  // A whole update package but for what a row puts in or takes out.
  auto package = [&](std::vector<Entry> extra, bool with_exe = true) {
    std::vector<Entry> e = {{"VERSION", "2.0\n"},
                            {"docs/openapi.yaml", "openapi: 3.0.0\n"},
                            {"frontend/index.html", "<html>2.0</html>"},
                            {"velmorapi.service", "[Service]\n"}};
    if (with_exe) e.push_back({"velmorapi-v2.0", exe});
    e.insert(e.end(), extra.begin(), extra.end());
    return Zip(dir_, e);
  };
  const auto restore = [](const std::string& bytes) { return Form("backup.zip", bytes); };
  const auto update = [](const std::string& bytes) { return Form("velmorapi.zip", bytes); };
  // 1 << 20 = 1048576 bytes. The Understated rows record 10 bytes for an entry this large.
  const std::string big(1 << 20, 'x');
  Check({
      // Restore: refused before anything is emptied or written.
      {400,
       "POST",
       "/v1/service/restore",
       kAdmin,
       restore(Zip(dir_, {{"db/groups.json", groups}, {"../../evil.toml", "x = 1\n"}})),
       {kFormType}},
      {400,
       "POST",
       "/v1/service/restore",
       kAdmin,
       restore(Zip(dir_, {{"db/groups.json", groups}, {"/../../etc/evil.toml", "x = 1\n"}})),
       {kFormType}},
      {400,
       "POST",
       "/v1/service/restore",
       kAdmin,
       restore(
           Zip(dir_, {{"db/groups.json", groups}, {"/etc/velmorapi.toml", "/etc/shadow", true}})),
       {kFormType}},
      {400,
       "POST",
       "/v1/service/restore",
       kAdmin,
       restore(Renamed(Zip(dir_, {{"db/groups.json", groups}, {"db/groups.jso_", groups}}),
                       "db/groups.jso_", "db/groups.json")),
       {kFormType}},
      {500,
       "POST",
       "/v1/service/restore",
       kAdmin,
       restore(
           Understated(Zip(dir_, {{"db/groups.json", "[" + std::string(big.size(), ' ') + "]"}}),
                       "db/groups.json", 10)),
       {kFormType}},
      // Update: refused before anything is installed (a package it cannot use is a 500).
      {500, "POST", "/v1/service/update", kAdmin, update(package({{"../evil", "x"}})), {kFormType}},
      {500,
       "POST",
       "/v1/service/update",
       kAdmin,
       update(package({{"/tmp/evil", "x"}})),
       {kFormType}},
      {500,
       "POST",
       "/v1/service/update",
       kAdmin,
       update(package({{"velmorapi-v2.0", "/bin/sh", true}}, false)),
       {kFormType}},
      {500,
       "POST",
       "/v1/service/update",
       kAdmin,
       update(Renamed(package({{"velmorapi-v2.1", exe}}), "velmorapi-v2.1", "velmorapi-v2.0")),
       {kFormType}},
      {500,
       "POST",
       "/v1/service/update",
       kAdmin,
       update(Understated(package({{"frontend/big.js", big}}), "frontend/big.js", 10)),
       {kFormType}},
  });
  // Every row above was refused, so no update may be installed, no upload or unpacked package may
  // remain, and the service must still run.
  ExpectNothingChanged();
}

// One row per output; none holds a password, the token secret or a password's digest.
TEST_F(SecurityTable, SecretsInEveryOutput) {
  // Work that logs and journals: logins (one refused), a password change, a new user.
  ASSERT_EQ(Login("reader", "wrong-" + Password("reader")), "");
  // Each login and the user creation below leaves entries in the logs and journals that the
  // outputs read.
  ASSERT_FALSE(Login("writer", Password("writer")).empty());
  ASSERT_EQ(
      Call(kAdmin, "POST", "/v1/users",
           Json{{"name", "visitor"}, {"password", Password("visitor")}, {"enabled", true}}.dump())
          .status,
      200);
  // For each user, the list gets the plain password (the admin's is kAdminPassword), its digest in
  // hex and the Base64 prefix of that digest.
  std::vector<std::string> secrets = {kSecret, kAdminPassword, kRestorePassword};
  for (const char* user : {"admin", "reader", "writer", "visitor"}) {
    if (std::string(user) != "admin") secrets.push_back(Password(user));
    const auto digest = types::auth::PasswordDigest(
        user == std::string("admin") ? std::string(kAdminPassword) : Password(user));
    secrets.push_back(Hex(digest));
    secrets.push_back(Base64(digest));
  }
  // A window wide enough to take in every entry this run writes.
  const std::string window = "?begin=2000-01-01T00:00:00Z&end=2200-01-01T00:00:00Z";
  auto get = [](Token who, const std::string& target) {
    return [who, target] {
      const auto r = Call(who, "GET", target);
      // A refused call returns "status N" in place of a body, which the checks below reject
      // instead of searching it.
      return r.status == 200 ? r.body : "status " + std::to_string(r.status);
    };
  };
  // Every entry of a full backup, unpacked.
  auto backup = [] {
    const auto r = Call(kAdmin, "GET", "/v1/service/backup");
    if (r.status != 200) return "status " + std::to_string(r.status);
    const auto file = dir_ / "backup.zip";
    std::ofstream(file, std::ios::binary) << r.body;
    auto zip = processors::api::ZipReader::Open(file.string());
    if (!zip) return zip.error().String();
    std::string all;
    for (const auto& e : (*zip)->Entries())
      all += e.name + "\n" + (*zip)->Read(e, 1 << 26).value_or("");
    return all.empty() ? std::string("empty backup") : all;
  };
  const struct {
    const char* output;
    std::function<std::string()> text;
  } outputs[] = {
      {"GET /v1/users", get(kAdmin, "/v1/users")},
      {"GET /v1/users/name/reader", get(kAdmin, "/v1/users/name/reader")},
      {"GET /v1/users/token", get(kReader, "/v1/users/token")},
      {"GET /v1/groups", get(kAdmin, "/v1/groups")},
      {"GET /v1/groups/token", get(kReader, "/v1/groups/token")},
      {"GET /v1/scheme", get(kReader, "/v1/scheme")},
      {"GET /v1/logs/system", get(kReader, "/v1/logs/system" + window)},
      {"GET /v1/logs/users", get(kReader, "/v1/logs/users" + window)},
      {"GET /v1/events", get(kReader, "/v1/events" + window)},
      {"GET /metrics", get(kNone, "/metrics")},
      {"GET /version", get(kNone, "/version")},
      {"standard error", [] { return service_->Stderr(); }},
      {"backup", backup},
  };
  for (const auto& o : outputs) {
    const std::string text = o.text();
    // An empty text would pass every search trivially, so an empty output fails.
    ASSERT_FALSE(text.empty()) << o.output;
    EXPECT_FALSE(text.starts_with("status ")) << o.output << ": " << text;
    for (const auto& s : secrets) {
      EXPECT_EQ(text.find(s), std::string::npos) << o.output << " holds " << s;
    }
  }
}

TEST_F(SecurityTable, CapsAndDeadlines) {
  // A header that never ends: cut at the request deadline (30 s).
  HttpClient slow(port_, "127.0.0.5");
  // The header is never finished. Its end is checked only in the last case, so the time the other
  // cases take counts toward the deadline. It uses its own source address, away from the
  // per-address count below.
  ASSERT_TRUE(slow.SendRaw("GET /version HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // Sends only the head with a Content-Length and no body, so the answer must come from the header
  // alone. It returns 0 when sending fails.
  const auto announced = [](const std::string& target, std::size_t length, Token who) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (who != kNone) head += "Authorization: Bearer " + tokens_.at(who) + "\r\n";
    HttpClient c(port_);
    if (!c.SendRaw(head + kFormType + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"))
      return 0;
    return c.Read().status;
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    int status;
  };
  const Case cases[] = {
      {"JSON body over 1 MiB", [&] { return announced("/v1/login", (1 << 20) + 1, kNone); }, 413},
      {"upload over 256 MiB",
       [&] { return announced("/v1/service/restore", (std::size_t{256} << 20) + 1, kAdmin); }, 413},
      {"upload without a session, before its body",
       [&] { return announced("/v1/service/update", 1 << 20, kNone); }, 403},
      {"header over its limit",
       [] {
         return HttpClient(port_)
             .Do("GET", "/version", "", {"X-Big: " + std::string(1 << 20, 'h')})
             .status;
       },
       431},
      {"stream 33 of one user",
       [] {
         // Opens up to 33 streams with the reader's token and keeps each open in the vector. It
         // stops at the first answer other than 101, so the 33rd must get 429 after 32 were
         // accepted.
         std::vector<std::unique_ptr<HttpClient>> open;
         int status = 0;
         for (int i = 0; i < 33; ++i) {
           open.push_back(std::make_unique<HttpClient>(port_));
           open.back()->Send(
               "GET", "/v1/ws/events/" + tokens_.at(kReader), {},
               {"Upgrade: websocket", "Connection: Upgrade",
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
           status = open.back()->Read().status;
           if (status != 101) break;
         }
         return status;
       },
       429},
      {"connection 65 of one address",
       [] {
         std::vector<std::unique_ptr<HttpClient>> open;
         for (int i = 0; i < 64; ++i) {
           open.push_back(std::make_unique<HttpClient>(port_, "127.0.0.7"));
           if (!open.back()->Connect()) return -1;
         }
         // The 64 are counted once the service has taken them.
         std::this_thread::sleep_for(500ms);
         return HttpClient(port_, "127.0.0.7").Do("GET", "/version").status;
       },
       503},
      {"another address meanwhile",
       [] { return HttpClient(port_, "127.0.0.8").Do("GET", "/version").status; }, 200},
      {"the header that never ended", [&] { return EndOf(slow); }, kClosed},
  };
  // Cases run in order. The other-address case follows the 64 held connections, and the slow
  // header's end is read last.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.status) << c.name;
}

}  // namespace
}  // namespace velmor::testing
