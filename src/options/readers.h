#pragma once
// The readers of the accepted file formats. Each turns the text of one file
// into flattened settings, or fails with a message that names the line where
// the format's parser reports one. No reader throws, whatever the input.
#include <optional>
#include <string_view>

#include "options/settings.h"
#include "verrors/verrors.h"

namespace velmor::options::detail {

enum class Format { kJSON, kTOML, kYAML, kProperties, kHCL, kDotenv, kINI };

// The format an accepted extension names ("yml" is YAML, "env" is dotenv...).
std::optional<Format> FormatOfExtension(std::string_view extension);

verrors::Result<Settings> Read(Format format, std::string_view text);

verrors::Result<Settings> ReadJSON(std::string_view text);
verrors::Result<Settings> ReadTOML(std::string_view text);
verrors::Result<Settings> ReadYAML(std::string_view text);
verrors::Result<Settings> ReadProperties(std::string_view text);
verrors::Result<Settings> ReadHCL(std::string_view text);
verrors::Result<Settings> ReadDotenv(std::string_view text);
verrors::Result<Settings> ReadINI(std::string_view text);

// Shared by the readers' messages.
inline verrors::Error LineError(int line, std::string_view message) {
  return verrors::Error::Errorf("line %d: %s", line, message);
}
inline verrors::Error TooDeepError() {
  return verrors::Error::Errorf("nesting deeper than %d levels", kMaxDepth);
}
inline verrors::Error TooManyKeysError() {
  return verrors::Error::Errorf("more than %d keys", static_cast<long long>(kMaxKeys));
}

}  // namespace velmor::options::detail
