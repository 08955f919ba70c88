#pragma once
// The records of a backup archive, read and checked whole before a restore
// changes anything.
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  std::optional<std::string> Config;  // the configuration entry's bytes
};

// Reads every entry the restore uses, in the restore's order of tables, and
// tests every device parameter file.
verrors::Result<RestoreRecords> ReadRestoreArchive(const ZipReader& zip);

}  // namespace velmor::processors::api
