/*
 * Renders a log Entry as one text line, either the plain key=value form that sinks store or a
 * coloured short form for terminals. FormatText first moves fields whose keys clash with time,
 * level or msg under a "fields." prefix. It then writes the fixed keys and each field, passing
 * every value through ValueText and the quoting test in AppendValue.
 */
#include "logging/text_formatter.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "logging/entry.h"
#include "util/format.h"

namespace velmor::logging {
namespace {

// Set while the program's statics are initialised, so the coloured form's short stamp counts
// seconds from about program start.
const auto kStart = std::chrono::steady_clock::now();

// Any byte outside the listed ASCII set, including non-ASCII bytes, forces quoting. An empty text
// has no byte to fail the test, so it is never quoted and prints as key= with nothing after it.
bool NeedsQuoting(std::string_view text) {
  // ASCII only, whatever the locale says.
  return std::ranges::any_of(text, [](unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !(alnum || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
             c == '+');
  });
}

// Strings go out raw before the quoting test, null as <nil>, and every other JSON value through
// util::Dump.
std::string ValueText(const util::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return "<nil>";
  return util::Dump(v);
}

void AppendValue(std::string& out, const util::Json& v) {
  const std::string text = ValueText(v);
  out += NeedsQuoting(text) ? util::Quote(text) : text;
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarn:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

}  // namespace

std::string FormatText(const Entry& entry, const TextFormatter& f) {
  // Fields named like the fixed keys move aside instead of hiding them.
  verrors::Fields fields;
  for (const auto& [k, v] : entry.Fields()) {
    // For example, a field named msg is written as fields.msg=... and the entry's own message
    // keeps the msg key.
    fields[(k == "time" || k == "level" || k == "msg") ? "fields." + k : k] = v;
  }
  std::string message = entry.Message();
  std::string out;
  if (!f.colors) {
    out += "time=";
    AppendValue(out, entry.Time().FormatSeconds());
    out += " level=";
    out += LevelText(entry.GetLevel());
    out += " msg=";
    AppendValue(out, message);
    for (const auto& [k, v] : fields) {
      out += ' ';
      out += k;
      out += '=';
      AppendValue(out, v);
    }
  } else {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // A level text longer than four characters is cut to four before upper-casing, so every
    // coloured label is at most four wide.
    std::string level(LevelText(entry.GetLevel()).substr(0, 4));
    std::ranges::transform(level, level.begin(), [](unsigned char c) { return std::toupper(c); });
    const int color = LevelColor(entry.GetLevel());
    // Without full_timestamp, the stamp is whole seconds since kStart padded to four digits, so 75
    // s after start gives 0075.
    const std::string stamp =
        f.full_timestamp ? entry.Time().FormatSeconds()
                         : util::Sprintf("%04d", std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::steady_clock::now() - kStart)
                                                     .count());
    // Trailing newlines were stripped from the message so the padded text stays on the label's
    // line, and %-44s pads it to 44 columns so the fields after it line up.
    out += util::Sprintf("\x1b[%dm%s\x1b[0m[%s] %-44s ", color, level, stamp, message);
    for (const auto& [k, v] : fields) {
      out += util::Sprintf(" \x1b[%dm%s\x1b[0m=", color, k);
      AppendValue(out, v);
    }
  }
  out += '\n';
  return out;
}

}  // namespace velmor::logging
