/*
 * Parses decimal 64-bit integers from outside text with std::from_chars; a plus directly before a
 * minus, empty text, trailing characters and out-of-range values all give no number.
 */
#include "processors/api/numbers.h"

#include <charconv>

namespace velmor::processors::api {

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // from_chars takes a minus sign but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this check "+-5" would parse as -5 once the plus is stripped.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::int64_t IntOrZero(std::string_view text) { return ParseInt(text).value_or(0); }

}  // namespace velmor::processors::api
