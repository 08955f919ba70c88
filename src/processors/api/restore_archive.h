#pragma once
// The records of a backup archive, read and checked whole before a restore
// changes anything.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options/options.h"
#include "processors/api/backup_zip.h"
#include "types/auth/group.h"
#include "types/auth/user.h"
#include "types/circle.h"
#include "types/device_info.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/users_log_entry.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

struct RestoreRecords {
  std::vector<types::auth::Group> Groups;
  std::vector<types::auth::User> Users;
  bool HasUsers = false;  // a users.json was in the archive
  std::vector<std::shared_ptr<types::Circle>> Circles;
  std::vector<std::vector<types::DeviceInfo>> DeviceLists;  // one list per devices.json
  std::vector<types::Event> Events;
  std::vector<types::UsersLogEntry> UsersLog;
  std::vector<types::LogEntry> Logs;
  // The archive says its circles and devices carry their stored `enabled`
  // (see kArchiveInfoEntry); without it they all read false.
  bool EnabledFlags = false;
  // The configuration entry Backup writes (named by the file's absolute
  // path, TOML only): its bytes and the record they read as.
  std::optional<std::string> Config;
  options::Options ConfigRecord;
};

// Reads every entry the restore uses, in the restore's order of tables, and
// tests every device parameter file and the configuration. "wrong file" when
// the archive breaks its limits (backup_zip.h), names an entry twice, carries
// two configuration files or one that does not read as a configuration.
verrors::Result<RestoreRecords> ReadRestoreArchive(const ZipReader& zip);

}  // namespace velmor::processors::api
