#pragma once
// The process-wide configuration, read once from one file at start-up.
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

struct Options {
  std::string LogLevel;
  std::string Syslog;
  std::string HTTPLogLevel;
  std::string CommandLogLevel;
  std::string APIAddr;
  std::string ExecutableDirectory;
  std::string SystemDDirectory;
  std::string TargetFileName;
  std::string StaticDestination;
  std::string SwaggerDestination;
  bool LegacyParseMode = false;
  util::Duration WorkaroundTStatusRequest{};
  util::Duration AuthCookieDuration{};
  std::string AuthSecret;
  // The initial administrator password, whose digest seeds the admin user.
  std::string AuthAdminPassword;
  // The password given to users restored from a backup.
  std::string AuthRestorePassword;
  std::string DBDSN;
  util::Duration DBTimeout{};
  DBType DBType;
  std::string Version;
  std::string ConfigFileName;
};

// Searches ".", "/usr/local/etc" and "/etc" for `name` with each accepted
// extension, reads the first file found over the defaults and publishes the
// result. A missing file is not an error (a warning, defaults apply).
verrors::Error LoadConfig(std::string_view name);

// The published record; nullptr before LoadConfig has succeeded.
const Options* Get();

// Set once by start-up after the configuration is loaded.
void SetVersion(std::string version);

}  // namespace velmor::options
