#include "processors/api/restore_archive.h"

#include <filesystem>
#include <functional>

#include "logging/registry.h"
#include "processors/api/backup.h"

namespace velmor::processors::api {
namespace {

// What a restore reads into memory at most; larger archives are refused
// before anything is read.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 30;
constexpr ArchiveLimits kRestoreLimits{
    .entry_size = kMaxEntrySize, .total_size = std::uint64_t{2} << 30, .entries = 100000};

// Tables in the order they are restored.
constexpr std::string_view kRestoreOrder[] = {"groups.json",  "users.json",  "circles.json",
                                              "devices.json", "events.json", "users_log.json",
                                              "logs.json"};

verrors::Error Failure(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}

struct Split {
  std::string dir;  // with its trailing "/", "" at the top
  std::string base;
};

Split SplitName(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

verrors::Result<std::string> ReadEntry(const ZipReader& zip, const ZipEntry& e) {
  auto bytes = zip.Read(e, kMaxEntrySize);
  if (!bytes) {
    return std::unexpected(
        Failure(verrors::kReadWriteFileError,
                util::Sprintf("unable to open ZIP file (%s): %s", e.name, bytes.error().String())));
  }
  return bytes;
}

// Decodes a JSON list with `each`; the first failure is "unable to decode JSON".
verrors::Error DecodeList(const std::string& text,
                          const std::function<verrors::Error(const util::Json&)>& each) {
  auto fail = [](const std::string& why) {
    return Failure(verrors::kBackupFail, util::Sprintf("unable to decode JSON: %s", why));
  };
  try {
    const util::Json list = util::Json::parse(text);
    if (!list.is_array() && !list.is_null()) return fail("not a JSON list");
    for (const auto& item : list) {
      if (auto err = each(item)) return fail(err.String());
    }
  } catch (const util::Json::exception& e) {
    return fail(e.what());
  }
  return {};
}

// Appends the records `FromJSON` makes of each item.
template <typename T, typename From>
verrors::Error Into(const std::string& text, std::vector<T>& out, From from) {
  return DecodeList(text, [&](const util::Json& j) -> verrors::Error {
    auto r = from(j);
    if (!r) return r.error();
    out.push_back(std::move(*r));
    return {};
  });
}

verrors::Error ReadTable(const std::string& base, const std::string& text, RestoreRecords& r) {
  if (base == "groups.json")
    return Into(text, r.Groups, [](const util::Json& j) {
      return verrors::Result<types::auth::Group>(j.get<types::auth::Group>());
    });
  if (base == "users.json") {
    r.HasUsers = true;
    return Into(text, r.Users, [](const util::Json& j) {
      return verrors::Result<types::auth::User>(j.get<types::auth::User>());
    });
  }
  if (base == "circles.json") return Into(text, r.Circles, types::Circle::FromJSON);
  if (base == "devices.json")
    return Into(text, r.DeviceLists.emplace_back(), types::DeviceInfo::FromJSON);
  if (base == "events.json") return Into(text, r.Events, types::Event::FromJSON);
  if (base == "users_log.json") return Into(text, r.UsersLog, types::UsersLogEntry::FromJSON);
  return Into(text, r.Logs, types::LogEntry::FromJSON);
}

// A device parameter file must be a JSON object; one without circle or
// device number is skipped with a warning.
verrors::Error CheckOptionsFile(const ZipReader& zip, const ZipEntry& e, const std::string& base) {
  auto text = zip.Read(e, kMaxEntrySize);
  if (!text) {
    return Failure(verrors::kReadWriteFileError,
                   util::Sprintf("unable to read from ZIP file: %s", text.error().String()));
  }
  util::Json j = util::Json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    const std::string why = j.is_discarded() ? "invalid JSON" : "not a JSON object";
    return Failure(verrors::kParseDataError,
                   util::Sprintf("unable to unmarshal options from ZIP file %s: %s", base, why));
  }
  const auto circle = j.value("circle_id", util::Json());
  const auto device = j.value("device_id", util::Json());
  const std::string circle_id = circle.is_string() ? circle.get<std::string>() : "";
  const auto device_id =
      static_cast<std::uint8_t>(device.is_number() ? device.get<std::int64_t>() : 0);
  if (circle_id.empty()) {
    logging::Main()
        .WithField("file_name", base)
        .Warn("Skip restore options file, because no circle ID found");
  } else if (device_id == 0) {
    logging::Main()
        .WithField("file_name", base)
        .Warn("Skip restore options file, because no device ID found");
  }
  return {};
}

// Backup names the configuration entry by the file's absolute path, and only
// TOML is put back; a circle or device file whose name merely contains
// "toml" is not one.
bool IsConfigEntry(const std::string& name) {
  return name.starts_with("/") && name.ends_with(".toml");
}

// The configuration must read as one before anything changes: a file the
// service cannot start with would keep it down after the restart.
verrors::Error ReadConfig(const ZipReader& zip, const ZipEntry& e, RestoreRecords& r) {
  if (r.Config) {
    return Failure(verrors::kWrongFile,
                   util::Sprintf("second configuration file (%s) in archive", e.name));
  }
  auto text = zip.Read(e, options::kMaxConfigSize);
  if (!text) {
    return Failure(verrors::kWrongFile, util::Sprintf("unable to read configuration file (%s): %s",
                                                      e.name, text.error().String()));
  }
  auto record = options::ParseConfig("toml", *text);
  if (!record) {
    return Failure(verrors::kWrongFile, util::Sprintf("configuration file (%s) does not parse: %s",
                                                      e.name, record.error().String()));
  }
  r.Config = std::move(*text);
  r.ConfigRecord = std::move(*record);
  return {};
}

// Whether the archive's information entry says its enabled flags are stored
// ones; a damaged entry says nothing.
verrors::Result<bool> ReadEnabledFlags(const ZipReader& zip) {
  for (const ZipEntry& e : zip.Entries()) {
    if (e.name != kArchiveInfoEntry) continue;
    auto text = ReadEntry(zip, e);
    if (!text) return std::unexpected(text.error());
    const util::Json info = util::Json::parse(*text, nullptr, false);
    if (!info.is_object()) return false;
    const auto flags = info.find(kEnabledFlagsMember);
    return flags != info.end() && flags->is_boolean() && flags->get<bool>();
  }
  return false;
}

}  // namespace

verrors::Result<RestoreRecords> ReadRestoreArchive(const ZipReader& zip) {
  if (auto err = CheckArchive(zip, kRestoreLimits)) {
    return std::unexpected(Failure(verrors::kWrongFile, err.String()));
  }
  // The configuration entry carries the absolute path it was backed up from;
  // nothing is written at any entry's path, but ".." marks a forged archive.
  for (const ZipEntry& e : zip.Entries()) {
    if (!IsSafeEntryName(e.name.starts_with("/") ? e.name.substr(1) : e.name)) {
      return std::unexpected(Failure(
          verrors::kWrongFile, util::Sprintf("entry (%s) leads outside the archive", e.name)));
    }
  }
  RestoreRecords records;
  auto flags = ReadEnabledFlags(zip);
  if (!flags) return std::unexpected(flags.error());
  records.EnabledFlags = *flags;
  for (std::string_view table : kRestoreOrder) {
    for (const ZipEntry& e : zip.Entries()) {
      const Split s = SplitName(e.name);
      if (s.dir != "db/" || s.base != table) continue;
      auto text = ReadEntry(zip, e);
      if (!text) return std::unexpected(text.error());
      if (auto err = ReadTable(s.base, *text, records)) return std::unexpected(err);
    }
  }
  for (const ZipEntry& e : zip.Entries()) {
    if (e.directory) continue;
    const Split s = SplitName(e.name);
    const bool config = IsConfigEntry(e.name);
    const bool json = s.base.find("json") != std::string::npos;
    if (!config && !json) continue;
    if (json && !config &&
        (s.dir == "db/" || (s.dir.empty() && s.base.find("circle") != std::string::npos))) {
      continue;
    }
    logging::Main().Debugf("File in ZIP archive: %s in %s", s.base, s.dir);
    if (config) {
      if (auto err = ReadConfig(zip, e, records)) return std::unexpected(err);
    } else if (auto err = CheckOptionsFile(zip, e, s.base)) {
      return std::unexpected(err);
    }
  }
  return records;
}

}  // namespace velmor::processors::api
