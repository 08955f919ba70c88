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

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types::model {
class DataModel;
}

namespace velmor::processors::api {

struct RestoreTarget {
  types::model::DataModel* Model = nullptr;
  // auth.restore_password: every restored user's password. When empty,
  // restored users get a random password nobody knows, so they cannot log
  // in until someone with the configure right sets a new one.
  std::string RestorePassword;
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
// (not a ZIP archive, or an entry name leading outside the archive), "backup
// fail" (a table that does not decode, the configuration file not moved),
// "read/write file error", "parse data error" (a device parameter file that
// is not a JSON object), "open file error", or the data model's error. The
// caller schedules the restart ("Archive restored", 10 s) on success.
verrors::Error Restore(const std::string& archive_path, const RestoreTarget& target);

}  // namespace velmor::processors::api
