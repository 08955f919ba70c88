/*
 * Accepts a circle ID only when it is non-empty, at most kMaxCircleIDLength characters long and
 * made only of ASCII letters, digits, '.', '_' and '-'. Otherwise it returns a parse-data error.
 */
#include "processors/api/circle_id.h"

#include <algorithm>

namespace velmor::processors::api {

verrors::Error CheckCircleID(std::string_view id) {
  const auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  if (!id.empty() && id.size() <= kMaxCircleIDLength && std::ranges::all_of(id, allowed)) return {};
  // Both the message and the field carry at most the first 100 characters of the ID, so an
  // overlong ID is logged only as its head.
  return verrors::VelmorError::New()
      .Type(verrors::kParseDataError)
      .Messagef("circle ID must be 1 to %d characters of A-Z, a-z, 0-9, '.', '_' and '-': '%s'",
                kMaxCircleIDLength, std::string(id.substr(0, kMaxCircleIDLength)))
      .With("circle_id", std::string(id.substr(0, kMaxCircleIDLength)));
}

}  // namespace velmor::processors::api
