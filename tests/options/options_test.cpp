/*
 * Tests option loading. LoadConfigFrom searches the given directories in order and, within each,
 * the extensions in kExtensions order. It parses the first regular file it finds in that file's
 * format, fills defaults for missing keys, and publishes the result as a record that Get returns;
 * a failed load leaves the previous record in place. Keys match regardless of case, flat dotted
 * keys win over sections, and values are converted loosely to each field's type. ParseConfig reads
 * a text the same way without publishing, and SetVersion publishes a new record carrying the
 * version.
 */
#include "options/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/registry.h"
#include "options/temp_dir.h"

namespace velmor::options {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using ::testing::HasSubstr;

// Copies the list into a vector for LoadConfigFrom; the views point at strings the caller keeps
// alive for the length of the call.
verrors::Error Load(std::string_view name, std::initializer_list<std::string_view> dirs) {
  const std::vector<std::string_view> list(dirs);
  return LoadConfigFrom(name, list);
}

// Every field as "Name=value", so that a mismatch names the field.
std::vector<std::string> Fields(const Options& o) {
  // Durations are shown as nanosecond counts, so 250ms reads 250000000ns and a mismatch is easy to
  // see.
  auto d = [](util::Duration v) { return std::to_string(v.count()) + "ns"; };
  return {"LogLevel=" + o.LogLevel,
          "Syslog=" + o.Syslog,
          "HTTPLogLevel=" + o.HTTPLogLevel,
          "CommandLogLevel=" + o.CommandLogLevel,
          "APIAddr=" + o.APIAddr,
          "ExecutableDirectory=" + o.ExecutableDirectory,
          "SystemDDirectory=" + o.SystemDDirectory,
          "TargetFileName=" + o.TargetFileName,
          "UpdatePublicKey=" + o.UpdatePublicKey,
          "StaticDestination=" + o.StaticDestination,
          "SwaggerDestination=" + o.SwaggerDestination,
          std::string("LegacyParseMode=") + (o.LegacyParseMode ? "true" : "false"),
          "WorkaroundTStatusRequest=" + d(o.WorkaroundTStatusRequest),
          "AuthCookieDuration=" + d(o.AuthCookieDuration),
          "AuthSecret=" + o.AuthSecret,
          "AuthAdminPassword=" + o.AuthAdminPassword,
          "AuthRestorePassword=" + o.AuthRestorePassword,
          "DBDSN=" + o.DBDSN,
          "DBTimeout=" + d(o.DBTimeout),
          "DBEventBacklog=" + std::to_string(o.DBEventBacklog),
          "DBType=" + o.DBType,
          "Version=" + o.Version,
          "ConfigFileName=" + o.ConfigFileName};
}

// The same settings in each format, spelled the ways each format allows:
// sections and flat dotted keys, mixed letter case, comments, quoting.
const std::map<std::string, std::string> kFullFiles = {
    {"json", R"({
  "log": {"level": "info", "SYSLOG": "localhost:514/udp", "http_log_level": "error",
          "commands_log_level": "trace"},
  "API": {"addr": "0.0.0.0:9000", "executable_directory": "/srv/velmor",
          "systemd_directory": "/run/systemd/system", "target_file_name": "velmorapi-test",
          "static_destination": "/srv/static", "swagger_destination": "/srv/docs",
          "legacy_parse_mode": true, "workaround_t_status_request": "250ms"},
  "auth": {"cookie_duration": "1h30m", "secret": "s3cr3t:with=signs",
           "admin_password": "Adm1n!", "restore_password": "R3store"},
  "db.dsn": "host=db port=5432 user=velmor",
  "db": {"timeout": "2500ms", "type": "PostgreSQL"}
})"},
    {"toml", R"(# comment
"log.level" = "info"
[Log]
syslog = "localhost:514/udp"
http_log_level = "error"
commands_log_level = "trace"
[api]
addr = "0.0.0.0:9000"
executable_directory = "/srv/velmor"
systemd_directory = "/run/systemd/system"
target_file_name = "velmorapi-test"
static_destination = "/srv/static"
swagger_destination = "/srv/docs"
legacy_parse_mode = true
workaround_t_status_request = "250ms"
[auth]
cookie_duration = "1h30m"
secret = "s3cr3t:with=signs"
admin_password = "Adm1n!"
restore_password = 'R3store'
[db]
dsn = "host=db port=5432 user=velmor"
timeout = "2500ms"
TYPE = "PostgreSQL"
)"},
    {"yaml", R"(# comment
log:
  level: info
  syslog: localhost:514/udp
  http_log_level: error
  commands_log_level: trace
api:
  addr: 0.0.0.0:9000
  executable_directory: /srv/velmor
  systemd_directory: /run/systemd/system
  target_file_name: velmorapi-test
  static_destination: /srv/static
  swagger_destination: /srv/docs
  legacy_parse_mode: True
  workaround_t_status_request: 250ms
Auth:
  cookie_duration: 1h30m
  secret: "s3cr3t:with=signs"
  admin_password: Adm1n!
  restore_password: 'R3store'
db.dsn: host=db port=5432 user=velmor
db:
  timeout: 2500ms
  type: PostgreSQL
)"},
    {"properties", R"(# comment
! comment
log.level = info
log.syslog: localhost:514/udp
log.http_log_level error
LOG.commands_log_level=trace
api.addr = 0.0.0.0:9000
api.executable_directory = /srv/velmor
api.systemd_directory = /run/systemd/system
api.target_file_name = velmorapi-test
api.static_destination = /srv/static
api.swagger_destination = /srv/docs
api.legacy_parse_mode = TRUE
api.workaround_t_status_request = 250ms
auth.cookie_duration = 1h30m
auth.secret = s3cr3t:with=signs
auth.admin_password = Adm1n!
auth.restore_password = R3st\
    ore
db.dsn = host=db port=5432 user=velmor
db.timeout = 2500ms
db.type = PostgreSQL
)"},
    {"hcl", R"(# comment
log {
  level = "info"
  syslog = "localhost:514/udp"
  http_log_level = "error"
  commands_log_level = "trace"
}
api = {
  addr = "0.0.0.0:9000"
  executable_directory = "/srv/velmor"
  systemd_directory = "/run/systemd/system"
  target_file_name = "velmorapi-test"
  static_destination = "/srv/static"
  swagger_destination = "/srv/docs"
  legacy_parse_mode = true
  workaround_t_status_request = "250ms"
}
AUTH {
  cookie_duration = "1h30m"
  secret = "s3cr3t:with=signs"
  admin_password = "Adm1n!"
  restore_password = "R3store"
}
db.dsn = "host=db port=5432 user=velmor"
// comment
db {
  timeout = "2500ms"
  type = "PostgreSQL" /* comment */
}
)"},
    {"dotenv", R"(# comment
LOG.LEVEL=info
export LOG.SYSLOG=localhost:514/udp
LOG.HTTP_LOG_LEVEL = error
LOG.COMMANDS_LOG_LEVEL=trace # comment
API.ADDR=0.0.0.0:9000
API.EXECUTABLE_DIRECTORY=/srv/velmor
API.SYSTEMD_DIRECTORY=/run/systemd/system
API.TARGET_FILE_NAME=velmorapi-test
API.STATIC_DESTINATION=/srv/static
API.SWAGGER_DESTINATION=/srv/docs
API.LEGACY_PARSE_MODE=true
API.WORKAROUND_T_STATUS_REQUEST=250ms
AUTH.COOKIE_DURATION=1h30m
AUTH.SECRET='s3cr3t:with=signs'
AUTH.ADMIN_PASSWORD="Adm1n!"
AUTH.RESTORE_PASSWORD=R3store
DB.DSN="host=db port=5432 user=velmor"
DB.TIMEOUT=2500ms
DB.TYPE=PostgreSQL
)"},
    {"ini", R"(; comment
log.level = info
[log]
syslog = localhost:514/udp
http_log_level = error
commands_log_level = trace
[API]
  addr = 0.0.0.0:9000
  executable_directory = /srv/velmor
  systemd_directory = /run/systemd/system
  target_file_name = velmorapi-test
  static_destination = /srv/static
  swagger_destination = /srv/docs
  legacy_parse_mode = 1
  workaround_t_status_request = 250ms
[auth]
cookie_duration = 1h30m
secret = "s3cr3t:with=signs"
admin_password = Adm1n!
restore_password = R3store
[db]
dsn = host=db port=5432 user=velmor
timeout = 2500ms
type = PostgreSQL
)"},
};

// The file text of each extension's format.
const std::string& FullFile(std::string_view ext) {
  // Maps each extension to the format whose text it uses, so yml, props, prop and env reuse the
  // yaml, properties and dotenv files; at() throws for any extension that is not listed.
  static const std::map<std::string_view, std::string_view> format = {{"json", "json"},
                                                                      {"toml", "toml"},
                                                                      {"yaml", "yaml"},
                                                                      {"yml", "yaml"},
                                                                      {"properties", "properties"},
                                                                      {"props", "properties"},
                                                                      {"prop", "properties"},
                                                                      {"hcl", "hcl"},
                                                                      {"dotenv", "dotenv"},
                                                                      {"env", "dotenv"},
                                                                      {"ini", "ini"}};
  return kFullFiles.at(std::string(format.at(ext)));
}

// A file that sets only log.level, in the format of `ext`.
std::string LevelFile(std::string_view ext, std::string_view level) {
  const std::string l(level);
  if (ext == "json") return R"({"log": {"level": ")" + l + "\"}}";
  if (ext == "toml") return "[log]\nlevel = \"" + l + "\"\n";
  if (ext == "yaml" || ext == "yml") return "log:\n  level: " + l + "\n";
  if (ext == "hcl") return "log {\n  level = \"" + l + "\"\n}\n";
  if (ext == "dotenv" || ext == "env") return "LOG.LEVEL=" + l + "\n";
  if (ext == "ini") return "[log]\nlevel = " + l + "\n";
  // The props and prop extensions, and any other unlisted one, get this flat properties form.
  return "log.level=" + l + "\n";  // properties
}

// The values a load gives when no key is set. AuthSecret, Version and ConfigFileName are left
// empty here and filled in by each test from what it expects.
Options Defaults() {
  Options o;
  o.LogLevel = "DEBUG";
  o.HTTPLogLevel = "WARN";
  o.CommandLogLevel = "INFO";
  o.APIAddr = "localhost:8888";
  o.ExecutableDirectory = "/opt/velmor";
  o.SystemDDirectory = "/etc/systemd/system";
  o.TargetFileName = "velmorapi";
  o.StaticDestination = "./static";
  o.SwaggerDestination = "./docs/";
  o.WorkaroundTStatusRequest = 500ms;
  o.AuthCookieDuration = 24h;
  o.DBDSN = "file:database.sqlite3?cache=shared";
  o.DBTimeout = 10s;
  o.DBEventBacklog = 10000;
  o.DBType = std::string("postgres");
  return o;
}

// Captures the main logger's lines for one test.
class LogCapture {
 public:
  LogCapture() {
    // Appends under a mutex because the main logger may be written from other threads while the
    // test runs.
    logging::Main().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() {
    // Points the main logger back at stderr; otherwise later writes would call a lambda that
    // refers to this destroyed capture.
    logging::Main().SetOutput([](std::string_view line) { logging::WriteStderr(line); });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Parameterised over the extensions in kExtensions, so every supported extension is loaded from a
// full file.
class AllExtensions : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AllExtensions, LoadTheSameOptions) {
  const std::string ext(GetParam());
  TempDir dir;
  // Write returns the full path, which is then expected as ConfigFileName.
  const std::string file = dir.Write("velmorapi." + ext, FullFile(ext));
  // Load is called a second time only to put the error text into the failure message.
  ASSERT_FALSE(Load("velmorapi", {dir.Path()})) << Load("velmorapi", {dir.Path()}).String();

  Options want;
  want.LogLevel = "info";
  want.Syslog = "localhost:514/udp";
  want.HTTPLogLevel = "error";
  want.CommandLogLevel = "trace";
  want.APIAddr = "0.0.0.0:9000";
  want.ExecutableDirectory = "/srv/velmor";
  want.SystemDDirectory = "/run/systemd/system";
  want.TargetFileName = "velmorapi-test";
  want.StaticDestination = "/srv/static";
  want.SwaggerDestination = "/srv/docs";
  want.LegacyParseMode = true;
  want.WorkaroundTStatusRequest = 250ms;
  // "1h30m" in each file must come out as 90 minutes.
  want.AuthCookieDuration = 90min;
  want.AuthSecret = "s3cr3t:with=signs";
  want.AuthAdminPassword = "Adm1n!";
  want.AuthRestorePassword = "R3store";
  want.DBDSN = "host=db port=5432 user=velmor";
  want.DBTimeout = 2500ms;
  // No file sets event_backlog, so the default of 10000 stays.
  want.DBEventBacklog = 10000;
  // Every file writes PostgreSQL, which is stored as "postgres".
  want.DBType = std::string("postgres");
  ASSERT_NE(Get(), nullptr);
  want.Version = Get()->Version;  // whatever an earlier test set
  want.ConfigFileName = file;
  EXPECT_EQ(Fields(*Get()), Fields(want));
}

// Each extension becomes one test instance, named after the extension.
INSTANTIATE_TEST_SUITE_P(Options, AllExtensions, ::testing::ValuesIn(kExtensions),
                         [](const auto& info) { return std::string(info.param); });

TEST(LoadConfig, DefaultsWhenNoFileIsFound) {
  TempDir dir;
  dir.Write("velmorapi", LevelFile("properties", "error"));  // no extension: not a candidate
  std::filesystem::create_directory(dir.Path() + "/velmorapi.json");  // a directory is skipped too
  LogCapture log;
  // A directory that does not exist is skipped, not reported as an error.
  ASSERT_FALSE(Load("velmorapi", {dir.Path(), dir.Path() + "/missing"}));
  Options want = Defaults();
  want.Version = Get()->Version;
  want.AuthSecret = Get()->AuthSecret;  // random: checked below
  EXPECT_EQ(Fields(*Get()), Fields(want));
  EXPECT_EQ(Get()->ConfigFileName, "");
  // Without a configured key, tokens are signed with a fresh random one.
  const std::string first = Get()->AuthSecret;
  // The generated secret is 64 characters long, and each load without a configured secret draws a
  // new one.
  EXPECT_EQ(first.size(), 64u);
  ASSERT_FALSE(Load("velmorapi", {dir.Path()}));
  EXPECT_NE(Get()->AuthSecret, first);
  EXPECT_TRUE(Get()->DBType.IsPostgres());
  // The capture holds the main logger's lines, which report the search and that it found nothing.
  EXPECT_THAT(log.Text(), HasSubstr("Try to load configuration file..."));
  EXPECT_THAT(log.Text(), HasSubstr("Configuration file not found"));
}

TEST(LoadConfig, EmptyFileGivesDefaults) {
  for (std::string_view ext : {"toml", "yaml", "properties", "hcl", "env", "ini"}) {
    TempDir dir;
    // A zero-length file in each of these formats gives no keys, so every default applies while
    // ConfigFileName still names the file.
    const std::string file = dir.Write("velmorapi." + std::string(ext), "");
    ASSERT_FALSE(Load("velmorapi", {dir.Path()})) << ext;
    Options want = Defaults();
    want.Version = Get()->Version;
    want.AuthSecret = Get()->AuthSecret;  // random when none is configured
    want.ConfigFileName = file;
    EXPECT_EQ(Fields(*Get()), Fields(want)) << ext;
  }
}

TEST(LoadConfig, DatabaseType) {
  struct Case {
    std::string_view written;
    std::string_view error;  // empty: loads as "postgres"
  } cases[] = {
      {"PostgreSQL", ""},
      {"pg", ""},
      {"PGSQL", ""},
      {"postgres", ""},
      {"postgresql", ""},
      {"mysql", "unknown database type: mysql"},
      {"MySQL", "unknown database type: mysql"},
      {"", "unknown database type: "},
      {"postgres ", "unknown database type: postgres "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The value is quoted so that the empty and trailing-space cases reach the loader exactly as
    // written.
    dir.Write("velmorapi.yaml", "db:\n  type: \"" + std::string(c.written) + "\"\n");
    const Options* before = Get();
    const verrors::Error err = Load("velmorapi", {dir.Path()});
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.written << ": " << err.String();
      // Every PostgreSQL spelling, in any letter case, is stored as "postgres". Other names,
      // including an empty one or one with a trailing space, fail with the name lowercased, as
      // "MySQL" shows.
      EXPECT_EQ(Get()->DBType, "postgres") << c.written;
    } else {
      EXPECT_EQ(err.String(), c.error) << c.written;
      EXPECT_EQ(Get(), before) << "a failed load publishes nothing";
    }
  }
}

// Values as each format writes them, read as the field types.
TEST(LoadConfig, Conversions) {
  struct Case {
    std::string_view ext, file;
    std::string_view field;  // "timeout", "legacy" or "addr"
    std::string_view want;   // nanoseconds, "true"/"false" or the text
  } cases[] = {
      {"json", R"({"db": {"timeout": "2500ms"}})", "timeout", "2500000000"},
      {"json", R"({"db": {"timeout": "1h30m"}})", "timeout", "5400000000000"},
      {"json", R"({"db": {"timeout": 5}})", "timeout", "5"},
      {"json", R"({"db": {"timeout": "5"}})", "timeout", "5"},
      {"json", R"({"db": {"timeout": 2.9}})", "timeout", "2"},
      {"json", R"({"db": {"timeout": "soon"}})", "timeout", "0"},
      {"json", R"({"db": {"timeout": true}})", "timeout", "0"},
      {"json", R"({"db": {"timeout": [1]}})", "timeout", "0"},
      {"json", R"({"db": {"timeout": null}})", "timeout", "10000000000"},
      {"json", R"({"db": {"timeout": 1e300}})", "timeout", "0"},
      {"toml", "[db]\ntimeout = 5\n", "timeout", "5"},
      {"toml", "[db]\ntimeout = 1979-05-27\n", "timeout", "0"},
      {"yaml", "db:\n  timeout: 5\n", "timeout", "5"},
      {"yaml", "db:\n  timeout: ~\n", "timeout", "10000000000"},
      {"properties", "db.timeout=5\n", "timeout", "5"},
      {"properties", "db.timeout=-1m\n", "timeout", "-60000000000"},
      {"hcl", "db { timeout = 5 }\n", "timeout", "5"},
      {"json", R"({"api": {"legacy_parse_mode": "T"}})", "legacy", "true"},
      {"json", R"({"api": {"legacy_parse_mode": 1}})", "legacy", "true"},
      {"json", R"({"api": {"legacy_parse_mode": "yes"}})", "legacy", "false"},
      {"yaml", "api:\n  legacy_parse_mode: TRUE\n", "legacy", "true"},
      {"yaml", "api:\n  legacy_parse_mode: \"t\"\n", "legacy", "true"},
      {"ini", "[api]\nlegacy_parse_mode = True\n", "legacy", "true"},
      {"env", "API.LEGACY_PARSE_MODE=f\n", "legacy", "false"},
      {"json", R"({"api": {"addr": 8888}})", "addr", "8888"},
      {"json", R"({"api": {"addr": 1.5}})", "addr", "1.5"},
      {"json", R"({"api": {"addr": false}})", "addr", "false"},
      {"json", R"({"api": {"addr": {"host": "x"}}})", "addr", ""},
      {"yaml", "api:\n  addr:\n    host: x\n", "addr", ""},
      {"hcl", "api { addr { host = \"x\" } }", "addr", ""},
      {"toml", "[api.addr]\nhost = \"x\"\n", "addr", ""},
      {"toml", "api = { addr = [\"x\"] }\n", "addr", ""},
      {"yaml", "api:\n  addr: 1.50\n", "addr", "1.5"},
      {"yaml", "api:\n  addr: '1.50'\n", "addr", "1.50"},
      // A backlog is a count of events: anything else keeps the default.
      {"json", R"({"db": {"event_backlog": 50}})", "backlog", "50"},
      {"json", R"({"db": {"event_backlog": "50"}})", "backlog", "50"},
      {"toml", "[db]\nevent_backlog = 7\n", "backlog", "7"},
      {"properties", "db.event_backlog=12\n", "backlog", "12"},
      {"json", R"({"db": {"event_backlog": 0}})", "backlog", "10000"},
      {"json", R"({"db": {"event_backlog": -5}})", "backlog", "10000"},
      {"json", R"({"db": {"event_backlog": 2.5}})", "backlog", "10000"},
      {"json", R"({"db": {"event_backlog": "many"}})", "backlog", "10000"},
      {"json", R"({"db": {"event_backlog": "12x"}})", "backlog", "10000"},
  };
  // Durations take text such as 2500ms, 1h30m or -1m, or a bare number or numeric text as
  // nanoseconds, with fractions cut off (2.9 gives 2). Other text, booleans, lists, dates and
  // 1e300 give 0, while null keeps the 10s default. Booleans accept t, 1 and true in any case, and
  // "yes" reads as false. A text field takes a scalar as written and a map or list as empty;
  // unquoted YAML 1.50 is read as a number, hence 1.5.
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("velmorapi." + std::string(c.ext), c.file);
    const verrors::Error err = Load("velmorapi", {dir.Path()});
    ASSERT_FALSE(err) << c.file << ": " << err.String();
    const Options& o = *Get();
    std::string got;
    if (c.field == "timeout") got = std::to_string(o.DBTimeout.count());
    if (c.field == "legacy") got = o.LegacyParseMode ? "true" : "false";
    if (c.field == "addr") got = o.APIAddr;
    // A backlog needs a positive whole number, given as a number or as numeric text; 0, -5, 2.5,
    // "many" and "12x" all leave 10000.
    if (c.field == "backlog") got = std::to_string(o.DBEventBacklog);
    EXPECT_EQ(got, c.want) << c.ext << ": " << c.file;
  }
}

TEST(LoadConfig, KeysIgnoreCaseAndFlatKeysWinOverSections) {
  struct Case {
    std::string_view ext, file, want;
  } cases[] = {
      {"json", R"({"LOG": {"LeVeL": "a"}})", "a"},
      {"json", R"({"log.level": "flat", "log": {"level": "nested"}})", "flat"},
      {"json", R"({"log": {"level": "nested"}, "Log.Level": "flat"})", "flat"},
      {"yaml", "log:\n  level: nested\nlog.level: flat\n", "flat"},
      {"ini", "log.level = flat\n[log]\nlevel = nested\n", "flat"},
      {"hcl", "log.level = \"flat\"\nlog { level = \"nested\" }\n", "flat"},
      {"hcl", "log \"x\" { level = \"label\" }\nlog { level = \"a\" }\nlog { level = \"b\" }\n",
       "b"},
      {"properties", "log.level=a\nLOG.LEVEL=b\n", "b"},
  };
  // A flat log.level wins whatever its position in the file. With repeated keys in properties, or
  // repeated hcl blocks, the last one gives the value.
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("velmorapi." + std::string(c.ext), c.file);
    ASSERT_FALSE(Load("velmorapi", {dir.Path()})) << c.file;
    EXPECT_EQ(Get()->LogLevel, c.want) << c.ext << ": " << c.file;
  }
}

TEST(Search, EarlierDirectoryWins) {
  TempDir work, etc;
  const std::string file = work.Write("velmorapi.yaml", LevelFile("yaml", "work"));
  etc.Write("velmorapi.toml", LevelFile("toml", "etc"));
  etc.Write("velmorapi.json", LevelFile("json", "etc"));
  ASSERT_FALSE(Load("velmorapi", {work.Path(), etc.Path()}));
  EXPECT_EQ(Get()->LogLevel, "work");
  EXPECT_EQ(Get()->ConfigFileName, file);

  // With the first directory missing, the search moves on to etc, where json comes before toml in
  // kExtensions order.
  ASSERT_FALSE(Load("velmorapi", {work.Path() + "/absent", etc.Path()}));
  EXPECT_EQ(Get()->LogLevel, "etc");
  EXPECT_EQ(Get()->ConfigFileName, etc.Path() + "/velmorapi.json");
}

// Each extension wins over the one after it in the same directory.
TEST(Search, ExtensionOrder) {
  // Writing the later extension first shows that the choice follows kExtensions, not the order in
  // which the files were written.
  for (std::size_t i = 0; i + 1 < kExtensions.size(); ++i) {
    TempDir dir;
    const std::string first(kExtensions[i]), second(kExtensions[i + 1]);
    dir.Write("velmorapi." + second, LevelFile(second, "second"));
    dir.Write("velmorapi." + first, LevelFile(first, "first"));
    ASSERT_FALSE(Load("velmorapi", {dir.Path()})) << first;
    EXPECT_EQ(Get()->LogLevel, "first") << first << " before " << second;
    EXPECT_EQ(Get()->ConfigFileName, dir.Path() + "/velmorapi." + first);
  }
}

TEST(Search, RelativeDirectoryGivesFullPathAndEmptyNameIsConfig) {
  TempDir dir;
  dir.Write("config.ini", LevelFile("ini", "cwd"));
  const auto old = std::filesystem::current_path();
  // The process's working directory is changed only for the load and restored before any assertion
  // can return early.
  std::filesystem::current_path(dir.Path());
  // An empty name loads config.<extension>, and the relative "." is resolved to a full path in
  // ConfigFileName.
  const verrors::Error err = Load("", {"."});
  std::filesystem::current_path(old);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(Get()->LogLevel, "cwd");
  EXPECT_EQ(Get()->ConfigFileName, dir.Path() + "/config.ini");
}

TEST(Search, DefaultDirectories) {
  EXPECT_THAT(kSearchDirectories, ::testing::ElementsAre(".", "/usr/local/etc", "/etc"));
}

TEST(LoadConfig, FilesThatCannotBeReadAreErrors) {
  TempDir dir;
  // A FIFO matches the name and extension but is rejected as not a regular file.
  ASSERT_EQ(::mkfifo((dir.Path() + "/fifo.json").c_str(), 0600), 0);
  EXPECT_THAT(Load("fifo", {dir.Path()}).String(), HasSubstr("is not a regular file"));

  // A value of 1 MiB takes the file past the size limit, which is reported before any parsing.
  dir.Write("big.json", "{\"a\": \"" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_THAT(Load("big", {dir.Path()}).String(), HasSubstr("is larger than"));

  // Root can open a file with mode 0, so the open failure is checked only for other users.
  if (::geteuid() != 0) {
    const std::string locked = dir.Write("locked.json", "{}");
    ::chmod(locked.c_str(), 0);
    EXPECT_THAT(Load("locked", {dir.Path()}).String(), HasSubstr("open " + locked));
  }
}

// The error names the file and the line of the fault.
TEST(LoadConfig, ParseErrorsNameFileAndLine) {
  struct Case {
    std::string_view ext, file;
  } cases[] = {
      {"json", "{\n  \"a\": 1,\n  \"b\": }\n"},
      {"toml", "a = 1\nb = 2\nc = = 3\n"},
      {"yaml", "a: 1\nb: 2\n- c\n"},
      {"properties", "a=1\nb=2\nc=\\u12G4\n"},
      {"hcl", "a = 1\nb {\n  c = @\n}\n"},
      {"env", "A=1\n\nC D\n"},
      {"ini", "a=1\n[s]\n[t\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.Write("velmorapi." + std::string(c.ext), c.file);
    const std::string err = Load("velmorapi", {dir.Path()}).String();
    EXPECT_THAT(err, HasSubstr(file)) << c.ext;
    EXPECT_THAT(err, HasSubstr("line 3")) << c.ext << ": " << err;
  }
}

// A text read as a file would be, without publishing anything: a restore
// checks a configuration before it writes it.
TEST(ParseConfig, ReadsLikeAFileAndPublishesNothing) {
  // Taken before the cases, to show afterwards that none of them replaced the published record.
  const Options* published = Get();
  struct Case {
    const char* name;
    std::string extension;
    std::string text;
    std::string err;  // start of the error; "" for success
  } cases[] = {
      {"toml", "toml", "[api]\nupdate_public_key = \"/k.pub\"\n", ""},
      {"json", "json", R"({"api": {"update_public_key": "/k.pub"}})", ""},
      {"does not parse", "toml", "[api\n", "line 1: "},
      {"unknown database", "toml", "[db]\ntype = \"mysql\"\n", "unknown database type: mysql"},
      {"too large", "toml", "# " + std::string(kMaxConfigSize, 'x'), "configuration larger than"},
      {"unknown format", "conf", "", "unknown configuration format: conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension picks the format; the result holds the options on success or the error
    // otherwise.
    auto record = ParseConfig(c.extension, c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(record);
      // With no file involved, a parse error starts with its line number, and the size error has
      // its own wording.
      EXPECT_THAT(record.error().String(), ::testing::StartsWith(c.err));
      continue;
    }
    ASSERT_TRUE(record) << record.error().String();
    EXPECT_EQ(record->UpdatePublicKey, "/k.pub");
    EXPECT_EQ(record->ExecutableDirectory, "/opt/velmor");  // defaults fill the rest
    EXPECT_EQ(record->AuthSecret, "");                      // no key of this run is made
  }
  EXPECT_EQ(Get(), published);
}

TEST(Version, CarriedByEveryRecordAndOldRecordsStayValid) {
  TempDir dir;
  ASSERT_FALSE(Load("velmorapi", {dir.Path()}));
  // SetVersion publishes a new record, and a later Load keeps the version that was set before it.
  SetVersion("1.2.3");
  const Options* first = Get();
  EXPECT_EQ(first->Version, "1.2.3");
  ASSERT_FALSE(Load("velmorapi", {dir.Path()}));
  EXPECT_EQ(Get()->Version, "1.2.3");
  SetVersion("1.2.4");
  EXPECT_EQ(Get()->Version, "1.2.4");
  EXPECT_EQ(first->Version, "1.2.3");  // published records never change
}

// Readers on other threads see whole records while new ones are published.
TEST(Version, GetFromManyThreads) {
  TempDir dir;
  dir.Write("velmorapi.json", LevelFile("json", "shared"));
  ASSERT_FALSE(Load("velmorapi", {dir.Path()}));
  SetVersion("v");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Options* o = Get();
        // A reader that saw a half-built record would find a wrong level or a version without the
        // "v" prefix.
        if (o->LogLevel != "shared" || o->Version.rfind("v", 0) != 0) ++bad;
      }
    });
  }
  // Each call publishes a new record while the readers keep dereferencing whichever record Get
  // gave them.
  for (int i = 0; i < 200; ++i) SetVersion("v" + std::to_string(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velmor::options
