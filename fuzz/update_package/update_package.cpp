// Update packages: the signature trailer, the ZIP form's checks and
// unpacking into a temporary directory, and the gzip form's unpacking.
// Input: a byte (bit 0: the gzip form, bit 1: a signing key is configured),
// then the package. The install directory does not exist, so an update that
// passes every check stops before anything would be installed or run.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz.h"
#include "processors/api/update.h"
#include "processors/api/update_files.h"
#include "processors/api/update_signature.h"

using namespace velmor;

namespace {

constexpr std::string_view kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAo+7s/4/17Au2D8xcp99j64VYFSSZw58X4D0QWc/T+5c=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::uint64_t kUnpackLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool gzip = flags & 1;
  const std::string name = gzip ? "velmorapi-v1.2.3.gz" : "velmorapi-v1.2.3.zip";
  const auto path = fuzz::WriteScratchFile(name, in.Rest());
  processors::api::UpdateSettings settings;
  settings.ExecutableDirectory = fuzz::ScratchDir() + "/absent/opt";
  settings.SystemDDirectory = fuzz::ScratchDir() + "/absent/systemd";
  settings.Systemctl = fuzz::ScratchDir() + "/absent/systemctl";
  if (flags & 2) settings.PublicKeyFile = fuzz::WriteScratchFile("key.pem", kPublicKey);
  fuzz::Require(static_cast<bool>(processors::api::SelfUpdate(name, path, settings)));

  if (!gzip) return 0;
  auto payload = processors::api::CheckPackageSignature(path, name, settings.PublicKeyFile);
  if (!payload) return 0;
  const std::string out_path = fuzz::ScratchDir() + "/unpacked";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fuzz::Require(out >= 0);
  (void)processors::api::Gunzip(path, payload->size, out, out_path, kUnpackLimit);
  ::close(out);
  return 0;
}
