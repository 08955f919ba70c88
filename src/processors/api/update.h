#pragma once
// Installs an uploaded update package next to the running executable and
// points the service's link at the new executable; the caller then restarts
// the service ("update", 1 s later) so that the service manager starts it.
//
// Two forms: "velmorapi-v<version>.gz", the executable compressed with gzip;
// and a ZIP archive carrying VERSION, velmorapi-v<version>, docs/, frontend/
// and velmorapi.service. A version is plain text (letters, digits, ".", "-",
// "_"), so it never makes a path. No archive entry is unpacked outside the
// temporary directory, and links and special files are skipped. The new
// executable must run "-h" and exit 0 before the link is switched; until
// then the link keeps the running version.
//
// Signed packages: a package may end with a detached Ed25519 signature of
// everything before it (see UpdateSignatureTrailer). When a public key is
// configured, a package must carry a valid signature, checked before
// anything is unpacked; without one, each update logs that packages are not
// verified.
#include <string>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

struct UpdateSettings {
  std::string ExecutableDirectory = "/opt/velmor";       // api.executable_directory
  std::string SystemDDirectory = "/etc/systemd/system";  // api.systemd_directory
  std::string TargetFileName = "velmorapi";              // api.target_file_name
  std::string PublicKeyFile;                             // api.update_public_key; "" = not verified
  std::string Systemctl = "/usr/bin/systemctl";
  util::Duration CheckTimeout = std::chrono::seconds(10);  // for "<new executable> -h"
};

// Installs the package uploaded as `file_name` whose bytes are in the file
// `package_path`. Errors: "wrong file" (unknown form, not a ZIP archive, an
// entry outside the temporary directory, a missing or bad signature),
// "parse data error" (gzip name or content, version text), "os error" (any
// file system or service manager step, or the new executable's check).
verrors::Error SelfUpdate(const std::string& file_name, const std::string& package_path,
                          const UpdateSettings& settings);

}  // namespace velmor::processors::api
