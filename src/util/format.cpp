/*
 * Formats printf-style verbs against typed arguments: FormatArgs scans the text, parses each
 * directive's flags, width and precision, takes the next argument, renders it with Format and pads
 * the result with Pad. Format dispatches on the verb to the integer, float, string and quoting
 * helpers. A verb that does not fit its argument, a missing or surplus argument, or a trailing
 * percent sign shows up as a %! marker in the output rather than as an error. Quote escapes text
 * byte by byte and copies valid multi-byte UTF-8 unchanged.
 */
#include "util/format.h"

#include <cmath>
#include <cstdio>

namespace velmor::util {
namespace {

struct Directive {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // -1 means the directive gave no number here.
  int width = -1;
  int precision = -1;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point for each length rejects overlong forms: C0 80 decodes to 0, which is
  // below 0x80, so it counts as invalid; surrogates and values past 0x10FFFF are rejected as well.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void Pad(std::string& out, std::string body, const Directive& dir, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (dir.width <= len) {
    out += body;
    return;
  }
  const auto fill = static_cast<std::size_t>(dir.width - len);
  if (dir.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (dir.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Integer(const FormatArg::Value& v, int base, bool upper, const Directive& dir) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    negative = *i < 0;
    // Negating in unsigned arithmetic keeps the minimum int64 valid, since its magnitude has no
    // signed form.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
  } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
    magnitude = *u;
  } else if (auto* b = std::get_if<bool>(&v)) {
    magnitude = *b ? 1 : 0;
  } else if (auto* d = std::get_if<double>(&v)) {
    negative = *d < 0;
    // Doubles are truncated toward zero, so 3.9 prints as 3 and -2.5 as -2.
    magnitude = static_cast<std::uint64_t>(std::fabs(*d));
  }
  std::string digits;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (magnitude == 0 && dir.precision == 0) {
    digits.clear();  // "%.0d" of zero prints nothing
  } else {
    do {
      digits.insert(digits.begin(), alphabet[magnitude % base]);
      magnitude /= base;
    } while (magnitude);
  }
  // Precision is a minimum digit count: 7 with %.3d gives 007, and this padding happens before any
  // prefix or sign is added.
  if (dir.precision > 0 && static_cast<int>(digits.size()) < dir.precision) {
    digits.insert(0, dir.precision - digits.size(), '0');
  }
  // The 0x prefix is only added for hexadecimal; octal and binary ignore the # flag.
  if (dir.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (negative)
    digits.insert(0, "-");
  else if (dir.plus)
    digits.insert(0, "+");
  else if (dir.space)
    digits.insert(0, " ");
  return digits;
}

std::string Plain(const FormatArg::Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
  };
  return std::visit(Visitor{}, v);
}

std::string HexText(std::string_view s, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += alphabet[c >> 4];
    out += alphabet[c & 15];
  }
  return out;
}

std::string Format(char verb, const FormatArg::Value& v, const Directive& dir) {
  const auto* text = std::get_if<std::string>(&v);
  switch (verb) {
    case 'd':
      if (text) return "%!d(string=" + *text + ")";
      return Integer(v, 10, false, dir);
    case 'x':
    case 'X':
      // For a string, x and X print each byte as two hex digits, so "hi" becomes 6869.
      if (text) return HexText(*text, verb == 'X');
      return Integer(v, 16, verb == 'X', dir);
    case 'o':
      return Integer(v, 8, false, dir);
    case 'b':
      return Integer(v, 2, false, dir);
    case 'c': {
      std::string out;
      if (auto* i = std::get_if<std::int64_t>(&v))
        out += static_cast<char>(*i);
      else if (auto* u = std::get_if<std::uint64_t>(&v))
        out += static_cast<char>(*u);
      // Only integer kinds yield a character; any other kind gives an empty string.
      return out;
    }
    case 't':
      if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
      return "%!t(" + Plain(v) + ")";
    case 'q':
      return Quote(text ? *text : Plain(v));
    case 'f':
    case 'e':
    case 'g': {
      double d = 0;
      if (auto* x = std::get_if<double>(&v))
        d = *x;
      else if (auto* i = std::get_if<std::int64_t>(&v))
        d = static_cast<double>(*i);
      else if (auto* u = std::get_if<std::uint64_t>(&v))
        d = static_cast<double>(*u);
      // Builds "%.*f", "%.*e" or "%.*g" so that the precision can be passed as an argument.
      char f[8] = {'%', '.', '*', verb, 0};
      char buf[512];
      // Without a precision, f and e use 6, while g passes -1, which snprintf treats as if no
      // precision were given.
      std::snprintf(buf, sizeof buf, f, dir.precision < 0 ? (verb == 'g' ? -1 : 6) : dir.precision,
                    d);
      return buf;
    }
    case 's':
    case 'v': {
      // %#v quotes strings; %s with a precision cuts the text to that many bytes, so "hello" under
      // %.2s gives "he".
      if (verb == 'v' && dir.sharp && text) return Quote(*text);
      std::string s = Plain(v);
      if (verb == 's' && dir.precision >= 0 && static_cast<int>(s.size()) > dir.precision) {
        s.resize(dir.precision);
      }
      return s;
    }
    default:
      return std::string("%!") + verb + "(" + Plain(v) + ")";
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    // A byte that does not start a valid sequence is escaped on its own, and scanning resumes at
    // the next byte.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other control bytes and DEL become two-digit hex escapes; printable ASCII is copied as
        // is.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A lone percent sign at the end of the format has no verb.
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive dir;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-')
        dir.minus = true;
      else if (f == '+')
        dir.plus = true;
      else if (f == '#')
        dir.sharp = true;
      else if (f == '0')
        dir.zero = true;
      else if (f == ' ')
        dir.space = true;
      else
        break;
    }
    auto number = [&]() {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i++] - '0');
        any = true;
      }
      return any ? n : -1;
    };
    dir.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      dir.precision = number();
      // A dot followed by no digits means precision 0, so "%.d" of zero prints nothing.
      if (dir.precision < 0) dir.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    // %% consumes no argument, even when flags or a width come before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const auto& value = args[next++].value();
    // Zero padding applies to anything but plain strings; hex of a string counts as numeric, so it
    // can be zero-filled.
    const bool numeric = !std::holds_alternative<std::string>(value) || verb == 'x' || verb == 'X';
    Pad(out, Format(verb, value, dir), dir, numeric);
  }
  // Leftover arguments are listed in plain form: formatting "%d" with 1 and 2 ends with "%!(EXTRA
  // 2)".
  if (next < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += Plain(args[k].value());
    }
    out += ")";
  }
  return out;
}

}  // namespace velmor::util
