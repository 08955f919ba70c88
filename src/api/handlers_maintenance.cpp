// Maintenance: backup and restore, self-update, system information and the
// serial port scan.
#include <set>
#include <thread>

#include "api/answers.h"
#include "api/handlers.h"
#include "api/upload.h"
#include "logging/registry.h"
#include "options/options.h"
#include "processors/api/backup.h"
#include "processors/api/device_options.h"
#include "processors/api/restore.h"
#include "processors/api/system_info_serial.h"
#include "processors/api/update.h"
#include "processors/scheme/scheme.h"
#include "recovery/recovery.h"
#include "shutdown/shutdown.h"
#include "sysinfo/system_info.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

namespace papi = processors::api;
using namespace std::chrono_literals;

// The restore restart waits ten seconds and the update restart one second before the process
// exits.
constexpr auto kRestoreRestartDelay = 10s;
constexpr auto kUpdateRestartDelay = 1s;

const options::Options& Settings() {
  // The static defaults give the returned reference a lifetime of its own when options::Get
  // returns null.
  static const options::Options defaults{};
  const auto* opts = options::Get();
  return opts ? *opts : defaults;
}

// Exits after `delay` so that the service manager starts the service again.
void ScheduleRestart(std::string name, util::Duration delay, std::string reason) {
  // The task runs under the restart guard; reason is moved into the lambda, and delay is copied
  // into it.
  recovery::Go(recovery::Guard::kRestart, std::move(name), [delay, reason = std::move(reason)] {
    std::this_thread::sleep_for(delay);
    shutdown::Shutdown(reason);
  });
}

// The device's parameter set read afresh from the device, as its file bytes.
verrors::Result<std::string> ReadLiveOptions(const std::shared_ptr<types::Device>& device) {
  // A device with no circle is looked up under an empty circle ID.
  const auto circle = device->GetCircle();
  const auto scheme = processors::scheme::Get();
  auto set = papi::GetDeviceOptions(scheme.get(), circle ? circle->ID() : std::string(),
                                    device->Addr(), true);
  // A read error is passed on unchanged, so Backup can handle it.
  if (!set) return std::unexpected(set.error());
  // Only a device without a driver has no set; an empty object restores as a skipped file.
  if (!*set) return std::string("{}");
  return (*set)->JSONBytes();
}

verrors::VelmorError ParseDataError(const verrors::Error& err) {
  // Any error is recast as a parse-data error that carries its text.
  return verrors::VelmorError::New().Type(verrors::kParseDataError).Message(err.String());
}

}  // namespace

void HandlerServiceBackup(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  const papi::BackupFlags flags{.WithoutDatabase = r.QueryValue("without_database").MustBool(),
                                .WithoutCircles = r.QueryValue("without_circles").MustBool(),
                                .WithoutDevices = r.QueryValue("without_devices").MustBool(),
                                .WithoutConfig = r.QueryValue("without_config").MustBool()};
  // Backup calls ReadLiveOptions for the device options it stores, so the archive holds values
  // read from the devices, not only cached ones.
  auto archive = papi::Backup({.Model = model,
                               .Scheme = processors::scheme::Get(),
                               .ConfigFileName = Settings().ConfigFileName,
                               .ReadOptions = ReadLiveOptions},
                              flags);
  if (!archive) return FinishErr(r, 500, archive.error());
  // The archive is sent as a zip file before the journal entry is written, and the request body
  // serves as the entry's details.
  r.FinishFile(200, archive->FileName, "application/zip", archive->Bytes);
  Journal(r, {.action = std::string(types::kActionBackup), .details = r.Body()});
}

void HandlerServiceRestore(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  // An empty result ends the handler here, with no answer of its own.
  const auto upload = Upload::Receive(r);
  if (!upload) return;
  const auto& opts = Settings();
  // Restore gets the restore password and the running options, plus the config file that
  // OwnConfigFile builds from the two configured names.
  const papi::RestoreTarget target{
      .Model = model,
      .RestorePassword = opts.AuthRestorePassword,
      .Running = opts,
      .ConfigFile = papi::OwnConfigFile(opts.ConfigFileName, opts.ConfigBaseName)};
  if (auto err = papi::Restore(upload->Path(), target)) {
    // A failed restore is answered through FinishErrByType, with kWrongFile as the type.
    return FinishErrByType(r, verrors::kWrongFile, err);
  }
  logging::Main().Warn("Ready to restart");
  // The ten seconds in this message are written out by hand, so they must be kept equal to
  // kRestoreRestartDelay.
  logging::Main().Warn("Restart after 10 sec");
  // The restart is only scheduled here, so the answer below goes out while the delay runs.
  ScheduleRestart("restore-restart", kRestoreRestartDelay, "Archive restored");
  r.FinishNoContent();
  Journal(r, {.action = std::string(types::kActionRestore)});
}

void HandlerServiceSelfUpdate(request::Request& r) {
  const auto upload = Upload::Receive(r);
  if (!upload) return;
  const auto& opts = Settings();
  const papi::UpdateSettings settings{.ExecutableDirectory = opts.ExecutableDirectory,
                                      .SystemDDirectory = opts.SystemDDirectory,
                                      .TargetFileName = opts.TargetFileName,
                                      .PublicKeyFile = opts.UpdatePublicKey};
  // SelfUpdate takes the uploaded file's name and stored path, together with the configured
  // directories, target file name and public key file.
  if (auto err = papi::SelfUpdate(upload->FileName(), upload->Path(), settings)) {
    return FinishErrByType(r, verrors::kParseDataError, err);
  }
  // The restart is scheduled only after SelfUpdate succeeds; after an error the running process
  // goes on unchanged.
  ScheduleRestart("update-restart", kUpdateRestartDelay, "update");
  r.FinishNoContent();
  // The journal details hold the upload's Summary.
  Journal(r, {.action = std::string(types::kActionFirmwareUpdate), .details = upload->Summary()});
}

void HandlerSystemInfo(request::Request& r) {
  auto info = sysinfo::Get();
  // A sysinfo failure answers 500 with the error recast as a parse-data error.
  if (!info) return FinishErr(r, 500, ParseDataError(info.error()));
  r.FinishJSON(200, info->JSON());
}

void HandleGetActiveSerialPorts(request::Request& r) {
  // Ports a circle uses are never opened, so a running ring is never disturbed.
  std::set<std::string, std::less<>> used;
  // Without a scheme, the set stays empty and no port is excluded.
  if (const auto scheme = processors::scheme::Get()) {
    for (const auto& [id, circle] : scheme->GetCircles()) {
      for (const auto& port : circle->Ports()) {
        // Null port entries are skipped.
        if (port) used.insert(port->Addr);
      }
    }
  }
  auto ports = papi::GetActiveSerialPorts(used);
  if (!ports) return FinishErr(r, 500, ParseDataError(ports.error()));
  // An empty port list answers JSON null instead of an empty array.
  r.FinishJSON(200, ports->empty() ? util::Json(nullptr) : util::Json(*ports));
}

}  // namespace velmor::api
