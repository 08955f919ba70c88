#pragma once
// The signature trailer of an update package: the 64-byte Ed25519 signature,
// then the 16-byte marker. The signature covers every byte before it, a line
// feed and the package's file name, so that a signed "velmorapi-v<version>.gz"
// cannot be installed under another version by renaming it.
// scripts/update-package.sh --sign KEY appends it.
#include <cstdint>
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

inline constexpr std::string_view kSignatureMarker = "velmorapi-sig-v2";
// Packages signed before the name was signed; refused where signatures are checked.
inline constexpr std::string_view kUnsignedNameMarker = "velmorapi-sig-v1";
inline constexpr std::size_t kSignatureSize = 64;

struct PackagePayload {
  std::uint64_t size = 0;  // bytes of the package before any trailer
  bool signed_ = false;
};

// Finds the payload of the package file uploaded as `file_name` (no
// directory); with `public_key_file` set, the package must carry a signature
// of the payload and that name that verifies with that key (PEM).
verrors::Result<PackagePayload> CheckPackageSignature(const std::string& package_path,
                                                      const std::string& file_name,
                                                      const std::string& public_key_file);

}  // namespace velmor::processors::api
