// Java-style properties: "key = value", "key: value" or "key value"; comment
// lines start with # or !; a line ending in an odd number of backslashes
// continues on the next; escapes \t \n \r \f \uXXXX, any other escaped
// character stands for itself. Values are taken literally (no ${} expansion).
#include <string>

#include "options/lines.h"
#include "options/readers.h"
#include "options/utf8.h"

namespace velmor::options::detail {
namespace {

bool EndsInEscape(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Decodes the escape at s[i] (just after a backslash) into `out`; returns the
// index after it, or npos for a malformed \u escape.
std::size_t Unescape(std::string_view s, std::size_t i, std::string& out) {
  if (i >= s.size()) return i;
  switch (s[i]) {
    case 't':
      out += '\t';
      return i + 1;
    case 'n':
      out += '\n';
      return i + 1;
    case 'r':
      out += '\r';
      return i + 1;
    case 'f':
      out += '\f';
      return i + 1;
    case 'u': {
      std::uint32_t cp;
      if (!ReadHex(s, i + 1, 4, cp)) return std::string_view::npos;
      i += 5;
      std::uint32_t low;
      // A surrogate pair written as two escapes is one character.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
          ReadHex(s, i + 2, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      AppendUTF8(out, cp);
      return i;
    }
    default:
      out += s[i];
      return i + 1;
  }
}

}  // namespace

verrors::Result<Settings> ReadProperties(std::string_view text) {
  const auto lines = SplitLines(text);
  Settings out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const int number = static_cast<int>(n) + 1;
    std::string_view first = TrimLeft(lines[n]);
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    std::string logical(first);
    while (EndsInEscape(logical)) {
      logical.pop_back();
      if (++n >= lines.size()) break;
      logical.append(TrimLeft(lines[n]));
    }
    const std::string_view s = logical;
    std::string key, value;
    std::size_t i = 0;
    while (i < s.size() && s[i] != '=' && s[i] != ':' && !IsBlank(s[i])) {
      if (s[i] == '\\') {
        i = Unescape(s, i + 1, key);
        if (i == std::string_view::npos)
          return std::unexpected(LineError(number, "malformed \\uXXXX escape"));
      } else {
        key += s[i++];
      }
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::size_t keep = 0;  // trailing blanks are dropped unless escaped
    while (i < s.size()) {
      if (s[i] == '\\') {
        i = Unescape(s, i + 1, value);
        if (i == std::string_view::npos)
          return std::unexpected(LineError(number, "malformed \\uXXXX escape"));
        keep = value.size();
      } else {
        value += s[i];
        if (!IsBlank(s[i])) keep = value.size();
        ++i;
      }
    }
    value.resize(keep);
    if (key.empty()) continue;
    if (!out.Set(key, 1, Value::String(std::move(value))))
      return std::unexpected(TooManyKeysError());
  }
  return out;
}

}  // namespace velmor::options::detail
