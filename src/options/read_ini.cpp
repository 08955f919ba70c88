#include <string>

#include <ini.h>

#include "options/lines.h"
#include "options/readers.h"

namespace velmor::options::detail {
namespace {

// The longest line the library reads whole. It cuts longer lines into pieces
// and reads each piece as a line of its own, which could silently truncate a
// value and invent another key; such lines are refused instead.
constexpr std::size_t kMaxLine = INI_MAX_LINE - 2;

struct Context {
  Settings out;
  bool full = false;
};

// Drops one pair of quotes around a whole value, as INI writers use them.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

int Handle(void* user, const char* section, const char* name, const char* value) {
  auto& ctx = *static_cast<Context*>(user);
  const bool top = *section == '\0';
  if (!ctx.out.Set(top ? std::string(name) : JoinKey(section, name), top ? 1 : 2,
                   Value::String(std::string(Unquote(value))))) {
    ctx.full = true;
    return 0;
  }
  return 1;
}

}  // namespace

verrors::Result<Settings> ReadINI(std::string_view text) {
  // Lines go to the library without their indentation: it would otherwise
  // read an indented key as the continuation of the key above it.
  std::string prepared;
  prepared.reserve(text.size());
  int line = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++line;
    const std::size_t eol = rest.find('\n');
    std::string_view content = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    content = TrimLeft(content);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content.find('\0') != std::string_view::npos)
      return std::unexpected(LineError(line, "NUL byte"));
    if (content.size() > kMaxLine) {
      return std::unexpected(LineError(
          line, util::Sprintf("line longer than %d characters", static_cast<int>(kMaxLine))));
    }
    prepared.append(content).append(1, '\n');
  }
  Context ctx;
  const int rc = ini_parse_string(prepared.c_str(), Handle, &ctx);
  if (rc == 0) return std::move(ctx.out);
  if (ctx.full) return std::unexpected(TooManyKeysError());
  if (rc < 0) return std::unexpected(verrors::Error::Plain("INI reader failed"));
  // Find the offending line to say what is wrong with it.
  std::string_view bad = prepared;
  for (int i = 1; i < rc && !bad.empty(); ++i) {
    const std::size_t eol = bad.find('\n');
    bad = eol == std::string_view::npos ? std::string_view() : bad.substr(eol + 1);
  }
  return std::unexpected(LineError(rc, !bad.empty() && bad.front() == '['
                                           ? "section name without ']'"
                                           : "expected key = value"));
}

}  // namespace velmor::options::detail
