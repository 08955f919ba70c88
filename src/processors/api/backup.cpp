/*
 * Builds a backup ZIP in memory from up to three parts, each skipped by its own flag: the database
 * tables, the circle and device files of the live scheme, and the configuration file with its
 * secrets removed. All parts add entries to one ZipBuilder, and each part stops at its first
 * error, which Backup returns without running the later parts. Table reads go through a fixed list
 * that pairs each archive name with its read function and the message logged on failure. Only when
 * every part succeeds is the archive finished and named after the current local time.
 */
#include "processors/api/backup.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/registry.h"
#include "processors/api/backup_zip.h"
#include "processors/api/config_secrets.h"
#include "types/auth/group.h"
#include "types/auth/user.h"
#include "types/circle.h"
#include "types/device.h"
#include "types/device_info.h"
#include "types/devices_scheme.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/model/data_model.h"
#include "types/users_log_entry.h"
#include "util/json.h"

namespace velmor::processors::api {
namespace {

// Builds a VelmorError from a type word and a message, for the failures raised in this file rather
// than passed on from elsewhere.
verrors::Error Failure(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}

// One db/ entry: the list read by `read` (a Partial), encoded as a JSON list.
struct TableEntry {
  // Path of the entry inside the archive, always under db/.
  const char* name;
  // Message logged when the read fails; the error returned is still the read's own.
  const char* read_failure;
  // Returns the table as a JSON array, or the data model's error unchanged.
  std::function<verrors::Result<util::Json>(const BackupSources&)> read;
};

template <typename Partial, typename ToJSON>
verrors::Result<util::Json> ListJSON(Partial&& partial, ToJSON to_json) {
  // A set err takes precedence over whatever value was read, so none of that table is written.
  if (partial.err) return std::unexpected(partial.err);
  util::Json list = util::Json::array();
  for (const auto& item : partial.value) list.push_back(to_json(item));
  return list;
}

const std::vector<TableEntry>& TableEntries() {
  using S = const BackupSources&;
  // Built once, on the first call. Its order is the order in which the db/ entries are added to
  // the archive.
  static const std::vector<TableEntry> entries = {
      {"db/circles.json", "Unable to get all circles",
       [](S s) {
         return ListJSON(s.Model->GetCircles(), [](const auto& c) { return c->JSON(); });
       }},
      {"db/devices.json", "Unable to get all device data",
       [](S s) {
         return ListJSON(s.Model->GetDevicesDataAll(), [](const auto& d) { return d.JSON(); });
       }},
      {"db/events.json", "Unable to get all events",
       [](S s) {
         // The event, system-log and users-log reads are bounded by the current time and pass
         // empty values for their other arguments. The event read is given the scheme as a raw
         // pointer.
         return ListJSON(s.Model->GetEvents(s.Scheme.get(), {}, util::Time::Now()),
                         [](const auto& e) { return e->JSON(); });
       }},
      {"db/groups.json", "Unable to get all groups",
       [](S s) {
         return ListJSON(s.Model->GetGroups(), [](const auto& g) { return util::Json(g); });
       }},
      {"db/logs.json", "Unable to get all system logs",
       [](S s) {
         return ListJSON(s.Model->GetSystemLogList({}, util::Time::Now(), {}),
                         [](const auto& l) { return l.JSON(); });
       }},
      {"db/users.json", "Unable to get all users",
       [](S s) {
         // Users come back as pointers and are dereferenced before conversion; groups are
         // converted directly.
         return ListJSON(s.Model->GetUsers(), [](const auto& u) { return util::Json(*u); });
       }},
      {"db/users_log.json", "Unable to get all users log",
       [](S s) {
         return ListJSON(s.Model->GetUsersLogList({}, util::Time::Now(), ""),
                         [](const auto& e) { return e.JSON(); });
       }},
  };
  return entries;
}

// Logs the failure, adding the VelmorError's fields and type when the error has them, then returns
// the same error for the caller to pass on.
verrors::Error LoggedReadFailure(const char* message, const verrors::Error& err) {
  auto entry = logging::Main().WithField("process", "backup");
  if (const auto* v = err.AsVelmorError()) {
    entry = std::move(entry).WithFields(v->Fields()).WithField("error_type", v->ErrType());
  }
  std::move(entry).WithField("error", err.String()).Error(message);
  return err;
}

verrors::Error BackupDatabase(const BackupSources& sources, ZipBuilder& zip) {
  for (const TableEntry& table : TableEntries()) {
    // The logged duration covers both the read of the table and its addition to the archive.
    const util::Time begin = util::Time::Now();
    auto list = table.read(sources);
    if (!list) return LoggedReadFailure(table.read_failure, list.error());
    // Each table becomes one JSON text, HTML-escaped, with a closing newline.
    if (auto err = zip.Add(table.name, EscapeHTMLInJSON(util::Dump(*list)) + "\n")) {
      return Failure(verrors::kCreateFileError,
                     util::Sprintf("unable to create zip file for options file (%s): %s",
                                   table.name, err.String()));
    }
    const util::Time end = util::Time::Now();
    logging::Main()
        .WithField("begin_time", begin.Format())
        .WithField("end_time", end.Format())
        .WithField("duration",
                   util::FormatDuration(util::Duration(end.UnixNano() - begin.UnixNano())))
        .WithField("name", table.name)
        .Info("End marshal to ZIP");
  }
  // Added last, only after every table has succeeded, to mark the archive as carrying the stored
  // enabled flags.
  const util::Json info = {{kEnabledFlagsMember, true}};
  if (auto err = zip.Add(kArchiveInfoEntry, util::Dump(info) + "\n")) {
    return Failure(verrors::kCreateFileError,
                   util::Sprintf("unable to create zip file for options file (%s): %s",
                                 kArchiveInfoEntry, err.String()));
  }
  logging::Main().Debug("Backup database successful");
  return {};
}

verrors::Error BackupCircles(const BackupSources& sources, bool without_devices, ZipBuilder& zip) {
  // With no live scheme this part adds nothing and still succeeds.
  if (!sources.Scheme) return {};
  for (const auto& [id, circle] : sources.Scheme->GetCircles()) {
    // One file per circle at the archive root, named by its id: an id of 3 gives circle_3.json.
    const std::string name = util::Sprintf("circle_%s.json", id);
    if (auto err = zip.Add(name, EscapeHTMLInJSON(util::Dump(circle->JSON())))) {
      return Failure(verrors::kReadWriteFileError,
                     util::Sprintf("unable to write circle base options file (%s) to zip file: %s",
                                   name, err.String()));
    }
    if (!without_devices) {
      for (const auto& [addr, device] : circle->GetDevices()) {
        // Options are read live from each device. The first device that fails ends the whole
        // backup with its error unchanged.
        auto bytes = sources.ReadOptions(device);
        if (!bytes) return bytes.error();
        const std::string file = device->ID() + ".json";
        if (auto err = zip.Add(file, EscapeHTMLInJSON(std::move(*bytes)))) {
          return Failure(verrors::kCreateFileError,
                         util::Sprintf("unable to create zip file for database file (%s): %s", file,
                                       err.String()));
        }
        logging::Main().WithField("device_id", device->ID()).Debug("Backup device successful");
      }
    }
    logging::Main().WithFields(circle->Fields()).Debug("Backup circle successful");
  }
  logging::Main().Debug("Backup circles and devices successful");
  return {};
}

verrors::Error BackupConfig(const std::string& file_name, ZipBuilder& zip) {
  std::ifstream in(file_name, std::ios::binary);
  // An empty name is reported as an open failure. When errno is zero, the message falls back to
  // the text for ENOENT.
  if (file_name.empty() || !in) {
    return Failure(verrors::kOpenFileError,
                   util::Sprintf("unable to open options file (%s): %s", file_name,
                                 std::strerror(errno ? errno : ENOENT)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Only a stream error counts as a failure; reaching the end of the file is the normal end of the
  // copy.
  if (in.bad()) {
    return Failure(verrors::kReadWriteFileError,
                   util::Sprintf("unable to copy options file (%s) to zip file: %s", file_name,
                                 std::strerror(errno)));
  }
  // The archive is a download: it carries no secret (a restore keeps the running ones).
  auto shared = WithoutSecrets(file_name, content.str());
  if (!shared) {
    return Failure(verrors::kReadWriteFileError,
                   util::Sprintf("unable to copy options file (%s) to zip file: %s", file_name,
                                 shared.error().String()));
  }
  // The entry is named by the configuration file name exactly as given.
  if (auto err = zip.Add(file_name, std::move(*shared))) {
    return Failure(verrors::kCreateFileError,
                   util::Sprintf("unable to create zip file for options file (%s): %s", file_name,
                                 err.String()));
  }
  logging::Main().Debug("Backup options successful");
  return {};
}

}  // namespace

std::string BackupFileName(util::Time at) {
  // Characters 0 to 9 of the stamp are the date and characters 11 to 18 are the hh:mm:ss time.
  const std::string stamp = at.Local().FormatSeconds();  // 2025-04-10T08:25:11+03:00
  std::string date = stamp.substr(0, 10), time = stamp.substr(11, 8);
  // Colons become hyphens, so 08:25:11 becomes 08-25-11 and the name holds no colon.
  std::replace(time.begin(), time.end(), ':', '-');
  return "velmor-n5_backup_file_" + date + "_" + time + ".zip";
}

verrors::Result<BackupArchive> Backup(const BackupSources& sources, BackupFlags flags) {
  ZipBuilder zip;
  // Parts run in a fixed order: database, then circles, then configuration. On failure the
  // half-built archive is dropped along with the builder.
  if (!flags.WithoutDatabase) {
    if (auto err = BackupDatabase(sources, zip)) return std::unexpected(err);
  }
  if (!flags.WithoutCircles) {
    if (auto err = BackupCircles(sources, flags.WithoutDevices, zip)) return std::unexpected(err);
  }
  if (!flags.WithoutConfig) {
    if (auto err = BackupConfig(sources.ConfigFileName, zip)) return std::unexpected(err);
  }
  auto bytes = zip.Finish();
  if (!bytes) {
    return std::unexpected(
        Failure(verrors::kCloseZipError,
                util::Sprintf("unable to close ZIP file: %s", bytes.error().String())));
  }
  logging::Main().Debug("Backup successful");
  // The name uses the time after the archive is finished, not the time the backup started.
  return BackupArchive{.FileName = BackupFileName(util::Time::Now()), .Bytes = std::move(*bytes)};
}

}  // namespace velmor::processors::api
