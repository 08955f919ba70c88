#pragma once
// The process-wide configuration, read once from one file at start-up.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::options {

// The normalised database type; "postgres" after a successful load.
struct DBType : std::string {
  using std::string::string;
  DBType(std::string s) : std::string(std::move(s)) {}
  bool IsPostgres() const { return *this == "postgres"; }
};

// Every key is optional; the default stands beside each field.
struct Options {
  std::string LogLevel;             // log.level, "DEBUG"
  std::string Syslog;               // log.syslog, "" (no syslog)
  std::string HTTPLogLevel;         // log.http_log_level, "WARN"
  std::string CommandLogLevel;      // log.commands_log_level, "INFO"
  std::string APIAddr;              // api.addr, "localhost:8888"
  std::string ExecutableDirectory;  // api.executable_directory, "/opt/velmor"
  std::string SystemDDirectory;     // api.systemd_directory, "/etc/systemd/system"
  std::string TargetFileName;       // api.target_file_name, "velmorapi"
  // api.update_public_key, "": an Ed25519 public key file (PEM); when set,
  // update packages must carry a signature made with its private key.
  std::string UpdatePublicKey;
  std::string StaticDestination;              // api.static_destination, "./static"
  std::string SwaggerDestination;             // api.swagger_destination, "./docs/"
  bool LegacyParseMode = false;               // api.legacy_parse_mode, false (read, not acted on)
  util::Duration WorkaroundTStatusRequest{};  // api.workaround_t_status_request, 500ms
  util::Duration AuthCookieDuration{};        // auth.cookie_duration, 24h
  std::string AuthSecret;                     // auth.secret; when empty, a random key of this run
  // auth.admin_password, "": the initial administrator password, whose
  // digest seeds the admin user.
  std::string AuthAdminPassword;
  // auth.restore_password, "": the password given to users restored from a backup.
  std::string AuthRestorePassword;
  std::string DBDSN;           // db.dsn, "file:database.sqlite3?cache=shared"
  util::Duration DBTimeout{};  // db.timeout, 10s
  // db.event_backlog, 10000: events kept while the database is away; the
  // oldest go first beyond it. 0 or a value that is no count keeps the default.
  std::size_t DBEventBacklog = 0;
  // Qualified: the member has the same name as its type.
  options::DBType DBType;      // db.type, "postgres"
  std::string Version;         // set by start-up, not from the file
  std::string ConfigFileName;  // full path of the file read; "" when none was found
  std::string ConfigBaseName;  // the base name searched for (-config)
};

// Where LoadConfig looks, in order, and the extensions it tries in each
// directory, in order. The first file that exists wins.
inline constexpr std::array<std::string_view, 3> kSearchDirectories = {".", "/usr/local/etc",
                                                                       "/etc"};
inline constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
// The base name used when LoadConfig is given an empty one.
inline constexpr std::string_view kDefaultBaseName = "config";

// Searches kSearchDirectories for `name` with each of kExtensions, reads the
// first file found over the defaults and publishes the result. A missing file
// is not an error (a warning, defaults apply). Errors: a file that cannot be
// read or does not parse (the text names the file and, where the format's
// parser gives one, the line), and "unknown database type: %s". Nothing is
// published on error.
verrors::Error LoadConfig(std::string_view name);

// LoadConfig over other directories, in the given order. The service uses
// LoadConfig; this seam lets tests search directories of their own.
verrors::Error LoadConfigFrom(std::string_view name, std::span<const std::string_view> directories);

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigSize = 1 << 20;

// Reads `text` as a configuration file with the extension `extension` (one
// of kExtensions) into a record, defaults where keys are absent, as
// LoadConfig would; nothing is published and no random key is made. Errors:
// an unknown extension, a text larger than kMaxConfigSize, a text that does
// not parse, an unknown database type.
verrors::Result<Options> ParseConfig(std::string_view extension, std::string_view text);

// The published record; nullptr before LoadConfig has succeeded. The record
// never changes and lives until the process ends, so the pointer may be kept
// and read from any thread. A later LoadConfig or SetVersion publishes a new
// record; Get then returns that one.
const Options* Get();

// The program version for the record. Start-up calls it once; a record
// published before or after carries it.
void SetVersion(std::string version);

}  // namespace velmor::options
