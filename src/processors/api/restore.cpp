/*
 * Restores a backup archive into the database and the service's configuration file. Restore has
 * ReadRestoreArchive read and check the whole archive, then refuses users without a restore
 * password and configurations that change a guarded update setting. It stages the new
 * configuration beside its target before touching the database, and renames it into place only
 * after the table refill transaction returns no error. A StagedConfig destroyed before Install
 * unlinks its temporary file, so any failure before Install leaves the configuration file
 * untouched.
 */
#include "processors/api/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "logging/registry.h"
#include "options/options.h"
#include "processors/api/config_secrets.h"
#include "processors/api/restore_archive.h"
#include "processors/api/update_files.h"
#include "types/model/data_model.h"

namespace velmor::processors::api {
namespace {

verrors::Error Failure(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}

verrors::Error RestoreUsers(types::model::DataModel& tx, std::vector<types::auth::User> users,
                            const std::string& password) {
  // The users arrive by value so each can be changed in place; every password from the archive is
  // replaced by the configured one.
  for (auto& user : users) {
    user.Password = password;
    // A user without group (null), or whose group is not in the archive,
    // comes back without group: never attached to a group by default.
    if (user.GroupID) {
      auto group = tx.GetGroupByID(*user.GroupID);
      // A failed lookup ends the whole restore, while a lookup that finds no group only leaves the
      // user without one.
      if (!group) return group.error();
      if (*group) user.SetGroup(*group);
    }
    if (auto err = tx.PutUser(user)) return err;
  }
  return {};
}

// The settings that decide what an update may install and where. A restored
// configuration that changed them would let the next update skip the
// signature check or write elsewhere, so it must keep the running ones.
struct GuardedKey {
  const char* key;
  // A pointer to member lets one loop compare the same field of the restored and the running
  // Options.
  std::string options::Options::*field;
};
constexpr GuardedKey kGuardedKeys[] = {
    {"api.update_public_key", &options::Options::UpdatePublicKey},
    {"api.executable_directory", &options::Options::ExecutableDirectory},
    {"api.systemd_directory", &options::Options::SystemDDirectory},
    {"api.target_file_name", &options::Options::TargetFileName},
};

verrors::Error CheckGuardedKeys(const options::Options& restored, const options::Options& running) {
  for (const GuardedKey& k : kGuardedKeys) {
    // The first differing key refuses the restore, and the error names that key with both values.
    if (restored.*k.field == running.*k.field) continue;
    return Failure(verrors::kWrongFile,
                   util::Sprintf("the archive's configuration sets %s to \"%s\", the running "
                                 "service has \"%s\": a restore keeps the update settings",
                                 k.key, restored.*k.field, running.*k.field));
  }
  return {};
}

// Restored users get the configured password; without one every user,
// administrators included, would be locked out.
verrors::Error CheckRestorePassword(const RestoreRecords& r, const std::string& password) {
  // An archive without users needs no password, so an empty password still restores a groups-only
  // archive.
  if (!password.empty() || r.Users.empty()) return {};
  return Failure(verrors::kWrongFile,
                 "auth.restore_password is not set: the archive's users, administrators "
                 "included, could not log in after the restore; set it, restart the service "
                 "and restore again");
}

verrors::Error RestoreUsersLog(types::model::DataModel& tx,
                               std::vector<types::UsersLogEntry> entries) {
  // A failed user lookup does not stop the loop: the last such error is returned after the other
  // entries are written, while a PutUsersLog error returns at once.
  verrors::Error lookup_failure;
  for (auto& entry : entries) {
    if (entry.UserName.empty()) continue;
    auto user = tx.GetUserByName(entry.UserName);
    if (user.err) {
      lookup_failure = user.err;
      continue;
    }
    if (!user.value) {
      logging::Main()
          .WithFields(entry.Fields())
          .WithField("process", "recovery")
          .Warn("User not found");
      continue;
    }
    // The entry is linked to the user as already restored in this transaction.
    entry.User = user.value;
    if (auto err = tx.PutUsersLog(entry)) return err;
  }
  return lookup_failure;
}

// Empties the tables and refills them in the restore's order.
verrors::Error RestoreTables(types::model::DataModel& tx, RestoreRecords& r,
                             const std::string& password) {
  // Groups go in before users because RestoreUsers looks each group up by ID; users go in before
  // the users log because RestoreUsersLog looks each user up by name.
  if (auto err = tx.CleanAllTables()) return err;
  for (const auto& group : r.Groups) {
    if (auto err = tx.PutGroupWithID(group)) return err;
  }
  if (auto err = RestoreUsers(tx, std::move(r.Users), password)) return err;
  for (const auto& circle : r.Circles) {
    if (auto err = tx.PutCircle(*circle)) return err;
  }
  for (const auto& list : r.DeviceLists) {
    if (auto err = tx.PutDevicesDataAll(list)) return err;
  }
  for (auto& event : r.Events) {
    if (auto err = tx.PutEvent(event)) return err;
  }
  // The users log is restored only when the archive held users.json, even an empty one.
  if (r.HasUsers) {
    if (auto err = RestoreUsersLog(tx, std::move(r.UsersLog))) return err;
  }
  for (const auto& line : r.Logs) {
    if (auto err = tx.PutSystemLog(line)) return err;
  }
  return {};
}

// One line for the restore. An archive of an earlier version says false for
// the `enabled` of every circle and device, and that is what is restored.
void LogRestored(const RestoreRecords& r) {
  auto line = logging::Main().WithField("process", "recovery");
  // An archive without circles or devices has no enabled flags to lose, so it logs at info level.
  if (r.EnabledFlags || (r.Circles.empty() && r.DeviceLists.empty())) {
    std::move(line).WithField("enabled_flags", "kept").Info("Archive restored");
    return;
  }
  std::move(line)
      .WithField("enabled_flags", "not in archive, every circle and device is restored disabled")
      .Warn("Archive restored");
}

// The configuration file a restore replaces; empty when there is none.
std::string ReadReplaced(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reading one byte past the cap tells an oversized file apart: with a cap of N, a file of N+1
  // bytes reads N+1, and the function returns empty text, as it does for a missing file.
  std::string text(options::kMaxConfigSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.size() > options::kMaxConfigSize ? std::string() : text;
}

// The new configuration, written beside its target before the database
// changes, so that putting it in place later is one rename.
class StagedConfig {
 public:
  ~StagedConfig() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  verrors::Error Write(const std::string& target, const std::string& content) {
    // mkstemp fills in the XXXXXX in place and creates the file in the target's directory, so the
    // later rename stays on one filesystem.
    std::string pattern = target + ".restore-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      return Failure(
          verrors::kOpenFileError,
          util::Sprintf("unable to open file (%s) for write: %s", target, std::strerror(errno)));
    }
    // The path is kept before writing, so the destructor also removes a partly written file.
    path_ = pattern;
    // It holds auth.secret and the database password.
    bool ok =
        ::fchmod(fd, 0600) == 0 && WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // errno is saved because close may overwrite it.
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      return Failure(
          verrors::kReadWriteFileError,
          util::Sprintf("unable to copy from ZIP file to zip file: %s", std::strerror(saved)));
    }
    return {};
  }
  // Keeps the previous file as <target>.backup_<time>, then moves this one in.
  verrors::Error Install(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      // The name takes characters 0 to 9 of the stamp and then characters 11 to 18 with colons
      // turned into dashes, so it contains no colon.
      const std::string stamp = util::Time::Now().Local().FormatSeconds();
      std::string time = stamp.substr(11, 8);
      std::replace(time.begin(), time.end(), ':', '-');
      const std::string kept = target + ".backup_" + stamp.substr(0, 10) + "_" + time;
      if (::rename(target.c_str(), kept.c_str()) != 0) {
        return Failure(verrors::kBackupFail,
                       util::Sprintf("unable to move file (%s) to (%s) stat: %s", target, kept,
                                     std::strerror(errno)));
      }
    } else if (errno != ENOENT) {
      return Failure(verrors::kBackupFail, util::Sprintf("unable to get file (%s) stat: %s", target,
                                                         std::strerror(errno)));
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Failure(
          verrors::kOpenFileError,
          util::Sprintf("unable to open file (%s) for write: %s", target, std::strerror(errno)));
    }
    // Cleared so the destructor no longer unlinks the file now at the target path.
    path_.clear();
    return {};
  }
  bool Staged() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace

// A file loaded at start wins; otherwise the first search directory is made absolute against the
// current directory and normalized, so base name "svc" and directory "conf" give <current
// directory>/conf/svc.toml.
std::string OwnConfigFile(const std::string& loaded_file, const std::string& base_name) {
  if (!loaded_file.empty()) return loaded_file;
  std::error_code ec;
  const auto dir = std::filesystem::absolute(std::string(options::kSearchDirectories[0]), ec);
  return (dir / (base_name + ".toml")).lexically_normal().string();
}

verrors::Error Restore(const std::string& archive_path, const RestoreTarget& target) {
  auto zip = ZipReader::Open(archive_path);
  if (!zip) {
    return Failure(verrors::kWrongFile,
                   util::Sprintf("unable to make new ZIP reader: %s", zip.error().String()));
  }
  // The whole archive is read and checked here, before anything is written.
  auto records = ReadRestoreArchive(**zip);
  if (!records) return records.error();

  // Checked before staging, so a refusal writes nothing.
  if (auto err = CheckRestorePassword(*records, target.RestorePassword)) return err;

  StagedConfig config;
  if (records->Config) {
    // A non-TOML target skips only the configuration; the tables are still restored.
    if (!target.ConfigFile.ends_with(".toml")) {
      logging::Main()
          .WithField("file_name", target.ConfigFile)
          .Warn("Configuration file is not TOML, the archive's configuration is not restored");
    } else if (auto err = CheckGuardedKeys(records->ConfigRecord, target.Running)) {
      return err;
    } else {
      // WithSecretsOf combines the archive's configuration with the text of the file it replaces,
      // and a failure there is reported as a configuration that does not parse.
      auto text = WithSecretsOf(*records->Config, ReadReplaced(target.ConfigFile));
      if (!text) {
        return Failure(verrors::kWrongFile,
                       util::Sprintf("configuration file (%s) does not parse: %s",
                                     target.ConfigFile, text.error().String()));
      }
      if (auto err = config.Write(target.ConfigFile, *text)) return err;
    }
  }
  // When the transaction returns an error, the early return destroys config, which unlinks the
  // staged file.
  if (auto err = target.Model->InTransaction([&](types::model::DataModel& tx) {
        return RestoreTables(tx, *records, target.RestorePassword);
      })) {
    return err;
  }
  // Staged is true only after Write succeeded, and Install then moves the file into place.
  if (config.Staged()) {
    if (auto err = config.Install(target.ConfigFile)) return err;
  }
  LogRestored(*records);
  return {};
}

}  // namespace velmor::processors::api
