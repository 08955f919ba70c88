#pragma once
// Puts a backup archive (backup.h) back: the database tables and the
// configuration file.
//
// The whole archive is read and checked before anything changes. The tables
// are then emptied and refilled in one transaction, so a failure at any
// record leaves the database as it was. The configuration entry is written
// only to the service's own configuration file, never to the path the entry
// names.
#include <string>

#include "options/options.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types::model {
class DataModel;
}

namespace velmor::processors::api {

struct RestoreTarget {
  types::model::DataModel* Model = nullptr;
  // auth.restore_password: every restored user's password. When empty, an
  // archive with users is refused: nobody could log in after it.
  std::string RestorePassword;
  // The running configuration: a restored configuration must keep its
  // update settings (the signing key, the install and unit directories, the
  // link name), or the restore is refused.
  options::Options Running;
  // The service's own configuration file (see OwnConfigFile); a
  // configuration entry of the archive is written there, mode 0600, after the
  // previous file is kept as <path>.backup_<local date and time>. Only TOML
  // is put back, so nothing is written when this is not a TOML file.
  std::string ConfigFile;
};

// The file a restored configuration goes to: the one read at start, or
// <first search directory>/<base name>.toml when none was found.
std::string OwnConfigFile(const std::string& loaded_file, const std::string& base_name);

// Restores from the archive file at `archive_path`. Errors: "wrong file"
// (not a ZIP archive, an entry name leading outside the archive, a bad
// configuration entry or one changing the update settings, users without
// auth.restore_password; see ReadRestoreArchive), "backup
// fail" (a table that does not decode, the configuration file not moved),
// "read/write file error", "parse data error" (a device parameter file that
// is not a JSON object), "open file error", or the data model's error. The
// caller schedules the restart ("Archive restored", 10 s) on success.
verrors::Error Restore(const std::string& archive_path, const RestoreTarget& target);

}  // namespace velmor::processors::api
