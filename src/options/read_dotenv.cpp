// dotenv: "KEY=value" lines, optionally "export KEY=value" or "KEY: value";
// keys of letters, digits, "_" and "."; values unquoted (a " #" starts a
// comment), in single quotes (literal) or in double quotes (escapes \n \r \t
// \" \\); "#" lines are comments. Values are taken literally (no ${} expansion).
#include <string>

#include "options/lines.h"
#include "options/readers.h"

namespace velmor::options::detail {
namespace {

// Dots count as key characters, so a dotted key such as "log.level" is read in one piece; any
// other character ends the key.
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Only blanks or a comment may follow a quoted value.
bool RestIsEmpty(std::string_view rest) {
  rest = TrimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

}  // namespace

// Reads line by line, and each line gives one key or an error naming its line. The first error
// stops the read. A repeated key goes to Set like any other.
verrors::Result<Settings> ReadDotenv(std::string_view text) {
  Settings out;
  const auto lines = SplitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const int number = static_cast<int>(n) + 1;
    std::string_view s = TrimLeft(lines[n]);
    if (s.empty() || s.front() == '#') continue;
    // The word "export" is dropped only when a blank follows it, so "export=1" still sets a key
    // named export.
    if (s.starts_with("export") && s.size() > 6 && IsBlank(s[6])) s = TrimLeft(s.substr(6));
    std::size_t i = 0;
    while (i < s.size() && IsKeyChar(s[i])) ++i;
    const std::string_view key = s.substr(0, i);
    s = TrimLeft(s.substr(i));
    // After optional blanks, a key must be followed by = or :, so "KEY value" or a bare "KEY"
    // fails here.
    if (key.empty() || s.empty() || (s.front() != '=' && s.front() != ':')) {
      return std::unexpected(LineError(number, "expected KEY=value"));
    }
    s = TrimLeft(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '\'') {
      const std::size_t close = s.find('\'', 1);
      if (close == std::string_view::npos)
        return std::unexpected(LineError(number, "unterminated quoted value"));
      value = s.substr(1, close - 1);
      if (!RestIsEmpty(s.substr(close + 1)))
        return std::unexpected(LineError(number, "text after quoted value"));
    } else if (!s.empty() && s.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      while (j < s.size()) {
        const char c = s[j++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash that is the last character is kept as it is; the loop then ends without a
        // closing quote and the line fails.
        if (c != '\\' || j >= s.size()) {
          value += c;
          continue;
        }
        const char e = s[j++];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
            value += e;
            break;
          default:
            value += '\\';
            value += e;
            break;
        }
      }
      if (!closed) return std::unexpected(LineError(number, "unterminated quoted value"));
      if (!RestIsEmpty(s.substr(j)))
        return std::unexpected(LineError(number, "text after quoted value"));
    } else {
      std::size_t end = 0;
      while (end < s.size() && !(s[end] == '#' && end > 0 && IsBlank(s[end - 1]))) ++end;
      value = TrimRight(s.substr(0, end));
    }
    // The whole key, dots included, is passed as a single part.
    if (!out.Set(key, 1, Value::String(std::move(value))))
      return std::unexpected(TooManyKeysError());
  }
  return out;
}

}  // namespace velmor::options::detail
