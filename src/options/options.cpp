/*
 * Loads the service configuration and publishes it as an Options record. LoadConfigFrom searches
 * the directories for the base name with each known extension, reads the file under a size cap,
 * parses it by format, and fills defaults for absent keys. It then normalises the database type
 * and fills a missing auth.secret with a random key; only after that does Publish append the
 * record. Get reads the latest record through an atomic pointer without locking, and SetVersion
 * stamps a version on the current record and on every later one.
 */
#include "options/options.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <random>

#include "logging/registry.h"
#include "options/readers.h"
#include "options/settings.h"
#include "util/hex.h"

namespace velmor::options {
namespace {

using detail::Settings;

// A configuration file larger than this is not one; the cap also keeps a
// mistaken name (a log file, a device) from being read whole.
constexpr off_t kMaxFileSize = kMaxConfigSize;

// Every record ever published, so that a pointer from Get stays valid for
// the life of the process; `current` is the one Get returns.
std::mutex publish_mu;
// A std::list never moves its elements, so the pointer stored in current stays valid as records
// are appended.
std::list<Options> records;                  // guarded by publish_mu
std::optional<std::string> pending_version;  // guarded by publish_mu
std::atomic<const Options*> current{nullptr};

void Publish(Options record) {
  std::lock_guard lock(publish_mu);
  // Every record published after SetVersion carries that version, whatever the parsed record held.
  if (pending_version) record.Version = *pending_version;
  // The release store pairs with the acquire load in Get, so a reader that sees the pointer also
  // sees the complete record.
  current.store(&records.emplace_back(std::move(record)), std::memory_order_release);
}

struct Found {
  std::string path;
  detail::Format format;
};

// The first existing file, directories skipped, as an absolute path.
std::optional<Found> Search(std::string_view base, std::span<const std::string_view> directories) {
  // Directories are tried in the given order, and within each one the extensions in kExtensions
  // order. The first hit wins, so an earlier directory hides every later one. Relative directories
  // resolve against the working directory.
  for (std::string_view dir : directories) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(dir), ec);
    if (ec) continue;
    for (std::string_view ext : kExtensions) {
      const std::string file =
          (root / util::Sprintf("%s.%s", base, ext)).lexically_normal().string();
      struct stat st;
      // stat follows symbolic links. A missing name or a directory moves on to the next extension.
      if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // Relies on every entry of kExtensions having a format.
      return Found{file, *detail::FormatOfExtension(ext)};
    }
  }
  return std::nullopt;
}

verrors::Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO under the name cannot stall start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::unexpected(verrors::Error::Errorf("open %s: %s", path, std::strerror(errno)));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return std::unexpected(verrors::Error::Errorf("stat %s: %s", path, std::strerror(errno)));
  // The name may still be a FIFO or a device, so anything but a regular file is rejected before
  // any read.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(verrors::Error::Errorf("%s is not a regular file", path));
  if (st.st_size > kMaxFileSize) {
    return std::unexpected(verrors::Error::Errorf("%s is larger than %d bytes", path,
                                                  static_cast<long long>(kMaxFileSize)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(verrors::Error::Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat.
    if (text.size() > static_cast<std::size_t>(kMaxFileSize)) {
      return std::unexpected(verrors::Error::Errorf("%s is larger than %d bytes", path,
                                                    static_cast<long long>(kMaxFileSize)));
    }
  }
  return text;
}

// The record from the file's settings, defaults where a key is absent.
Options Fill(const Settings& s) {
  auto text = [&](std::string_view key, std::string_view def) {
    const detail::Value* v = s.Find(key);
    return v ? detail::ToString(*v) : std::string(def);
  };
  auto boolean = [&](std::string_view key, bool def) {
    const detail::Value* v = s.Find(key);
    return v ? detail::ToBool(*v) : def;
  };
  auto duration = [&](std::string_view key, util::Duration def) {
    const detail::Value* v = s.Find(key);
    return v ? detail::ToDuration(*v) : def;
  };
  // A count of zero falls back to the default just as an absent key does, so db.event_backlog = 0
  // gives 10000.
  auto count = [&](std::string_view key, std::size_t def) {
    const detail::Value* v = s.Find(key);
    const std::uint64_t n = v ? detail::ToCount(*v) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : def;
  };
  using namespace std::chrono_literals;
  Options o;
  o.LogLevel = text("log.level", "DEBUG");
  o.Syslog = text("log.syslog", "");
  o.HTTPLogLevel = text("log.http_log_level", "WARN");
  o.CommandLogLevel = text("log.commands_log_level", "INFO");
  o.APIAddr = text("api.addr", "localhost:8888");
  o.ExecutableDirectory = text("api.executable_directory", "/opt/velmor");
  o.SystemDDirectory = text("api.systemd_directory", "/etc/systemd/system");
  o.TargetFileName = text("api.target_file_name", "velmorapi");
  o.UpdatePublicKey = text("api.update_public_key", "");
  o.StaticDestination = text("api.static_destination", "./static");
  o.SwaggerDestination = text("api.swagger_destination", "./docs/");
  o.LegacyParseMode = boolean("api.legacy_parse_mode", false);
  o.WorkaroundTStatusRequest = duration("api.workaround_t_status_request", 500ms);
  o.AuthCookieDuration = duration("auth.cookie_duration", 24h);
  o.AuthSecret = text("auth.secret", "");
  o.AuthAdminPassword = text("auth.admin_password", "");
  o.AuthRestorePassword = text("auth.restore_password", "");
  o.DBDSN = text("db.dsn", "file:database.sqlite3?cache=shared");
  o.DBTimeout = duration("db.timeout", 10s);
  o.DBEventBacklog = count("db.event_backlog", 10000);
  o.DBType = text("db.type", "postgres");
  return o;
}

// 32 random bytes as hex.
std::string RandomKey() {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::random_device rd;  // the kernel's generator; OpenSSL's never fails here in practice
    // Only the low byte of each generator value is kept.
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  // 32 bytes give 64 hex characters.
  return util::HexEncode(key);
}

verrors::Error NormaliseDBType(Options& o) {
  const std::string type = detail::Lower(o.DBType);
  // The match is case-insensitive, so PgSQL becomes "postgres". The error names the lowered text.
  if (type == "pg" || type == "pgsql" || type == "postgres" || type == "postgresql") {
    o.DBType = std::string("postgres");
    return {};
  }
  return verrors::Error::Errorf("unknown database type: %s", type);
}

}  // namespace

verrors::Error LoadConfigFrom(std::string_view name,
                              std::span<const std::string_view> directories) {
  logging::Main().Info("Try to load configuration file...");
  const std::string_view base = name.empty() ? kDefaultBaseName : name;
  Settings settings;
  std::string file_name;
  // A missing file is not an error. The settings stay empty, every key takes its default, and
  // ConfigFileName stays empty.
  if (auto found = Search(base, directories)) {
    auto text = ReadFile(found->path);
    // Any read, parse or type error returns before Publish, so the record already current, if
    // there is one, stays in place.
    if (!text) return text.error();
    auto read = detail::Read(found->format, *text);
    if (!read)
      return verrors::Error::Errorf("While parsing config %s: %s", found->path, read.error());
    settings = std::move(*read);
    file_name = std::move(found->path);
  } else {
    logging::Main().Warn("Configuration file not found");
  }
  Options record = Fill(settings);
  record.ConfigFileName = std::move(file_name);
  record.ConfigBaseName = std::string(base);
  if (auto err = NormaliseDBType(record)) return err;
  if (record.AuthSecret.empty()) {
    // No key configured: sign tokens with a key of this run, so nothing is ever
    // signed with a known key; tokens then end when the service restarts.
    record.AuthSecret = RandomKey();
    logging::Main().Warn(
        "auth.secret is not set: login tokens are signed with a random key and end at restart");
  }
  Publish(std::move(record));
  return {};
}

// Parses text as a file with this extension would be parsed, but publishes nothing. No random
// secret is filled in and ConfigFileName stays empty.
verrors::Result<Options> ParseConfig(std::string_view extension, std::string_view text) {
  const auto format = detail::FormatOfExtension(extension);
  if (!format) {
    return std::unexpected(verrors::Error::Errorf("unknown configuration format: %s", extension));
  }
  if (text.size() > kMaxConfigSize) {
    return std::unexpected(verrors::Error::Errorf("configuration larger than %d bytes",
                                                  static_cast<long long>(kMaxConfigSize)));
  }
  auto read = detail::Read(*format, text);
  if (!read) return std::unexpected(read.error());
  Options record = Fill(*read);
  if (auto err = NormaliseDBType(record)) return std::unexpected(err);
  return record;
}

verrors::Error LoadConfig(std::string_view name) {
  return LoadConfigFrom(name, kSearchDirectories);
}

// Null until the first successful load. The record it points to is never freed.
const Options* Get() { return current.load(std::memory_order_acquire); }

void SetVersion(std::string version) {
  std::lock_guard lock(publish_mu);
  pending_version = std::move(version);
  // A relaxed load is enough here, because every store to current happens under publish_mu, which
  // this call holds.
  if (const Options* now = current.load(std::memory_order_relaxed)) {
    Options copy = *now;
    copy.Version = *pending_version;
    // Each call appends a new record rather than changing the one readers may already hold.
    current.store(&records.emplace_back(std::move(copy)), std::memory_order_release);
  }
}

}  // namespace velmor::options
