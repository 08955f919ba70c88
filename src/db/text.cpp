/*
 * Checks byte strings as UTF-8 for PostgreSQL text and repairs them. SequenceLength judges one
 * sequence at a time, and IsValidText walks the string with it. ValidText copies each valid
 * sequence and turns each refused byte into U+FFFD; its second form then cuts the result to a
 * count of code points.
 */
#include "db/text.h"

#include <cstdint>

namespace velmor::db {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid, NUL-free UTF-8 sequence at s[i], or 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = byte(i);
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end is refused, so the loop below never reads
  // beyond the string.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: C0 80 decodes to 0 with n = 2, below kMin[2] = 0x80, so this overlong NUL is refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool IsValidText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidText(std::string_view text) {
  if (IsValidText(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      // Only the one refused byte is replaced and skipped, so a valid sequence right after it is
      // still kept.
      ++i;
    } else {
      out += text.substr(i, n);
      i += n;
    }
  }
  return out;
}

std::string ValidText(std::string_view text, std::size_t max_chars) {
  std::string out = ValidText(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<std::uint8_t>(out[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      out.resize(i);
      break;
    }
  }
  return out;
}

}  // namespace velmor::db
