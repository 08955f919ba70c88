/*
 * Maps a file extension to its format and hands the text to that format's reader.
 */
#include "options/readers.h"

namespace velmor::options::detail {

// Compares the text exactly, so the extension comes without its dot and in lower case: "yml" gives
// kYAML, while ".yml" and "YML" give nothing.
std::optional<Format> FormatOfExtension(std::string_view ext) {
  if (ext == "json") return Format::kJSON;
  if (ext == "toml") return Format::kTOML;
  if (ext == "yaml" || ext == "yml") return Format::kYAML;
  if (ext == "properties" || ext == "props" || ext == "prop") return Format::kProperties;
  if (ext == "hcl") return Format::kHCL;
  if (ext == "dotenv" || ext == "env") return Format::kDotenv;
  if (ext == "ini") return Format::kINI;
  return std::nullopt;
}

verrors::Result<Settings> Read(Format format, std::string_view text) {
  switch (format) {
    case Format::kJSON:
      return ReadJSON(text);
    case Format::kTOML:
      return ReadTOML(text);
    case Format::kYAML:
      return ReadYAML(text);
    case Format::kProperties:
      return ReadProperties(text);
    case Format::kHCL:
      return ReadHCL(text);
    case Format::kDotenv:
      return ReadDotenv(text);
    case Format::kINI:
      return ReadINI(text);
  }
  // Reached only by a Format value outside the enumerators, since every case above returns.
  return std::unexpected(verrors::Error::Plain("unsupported configuration format"));
}

}  // namespace velmor::options::detail
