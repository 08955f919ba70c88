#pragma once
// The whole state of the service as one ZIP archive: the database tables as
// JSON lists, one file per circle, one parameter file per device read live
// from the device, and the configuration file. Restore (restore.h) reads
// exactly this layout.
#include <functional>
#include <memory>
#include <string>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types {
class Device;
class DevicesScheme;
namespace model {
class DataModel;
}
}  // namespace velmor::types

namespace velmor::processors::api {

// The parameter set of a device freshly read from it, as its file bytes
// (the options JSONBytes); the device's error as it is.
using ReadDeviceOptions =
    std::function<verrors::Result<std::string>(const std::shared_ptr<types::Device>&)>;

struct BackupFlags {
  bool WithoutDatabase = false;
  bool WithoutCircles = false;
  bool WithoutDevices = false;
  bool WithoutConfig = false;
};

struct BackupSources {
  types::model::DataModel* Model = nullptr;
  std::shared_ptr<types::DevicesScheme> Scheme;  // the live scheme
  std::string ConfigFileName;                    // the configuration file in use; "" when none
  ReadDeviceOptions ReadOptions;
};

struct BackupArchive {
  std::string FileName;  // velmor-n5_backup_file_<local date and time>.zip
  std::string Bytes;
};

// The db/ entry that says the archive's circles.json and devices.json carry
// the stored `enabled` flags. Archives of earlier versions lack it: their
// devices.json says false for every circle and device.
inline constexpr char kArchiveInfoEntry[] = "db/archive.json";
inline constexpr char kEnabledFlagsMember[] = "enabled_flags";

// The archive file name for a backup made at `at` (local time).
std::string BackupFileName(util::Time at);

// Builds the archive in memory. Errors carry the type words "create file
// error", "backup fail", "parse data error", "read/write file error", "open
// file error", "close ZIP file error", or the data model's or device's error.
verrors::Result<BackupArchive> Backup(const BackupSources& sources, BackupFlags flags);

}  // namespace velmor::processors::api
