/*
 * Implements percent-decoding, query-component escaping, and the parsing and re-encoding of query
 * strings; Request::Log runs ParseQuery and then EncodeQuery to log a query in normalized form.
 */
#include "request/url.h"

#include <algorithm>
#include <cctype>

namespace velmor::request {
namespace {

// The value of one hex digit in either letter case, or -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow '%': "%4" at the end of the text fails here, and "%zz" fails
      // just below.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: with plus_is_blank, "a%2Fb+c" decodes to "a/b c".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // c is unsigned, so a byte such as 0xE9 splits into "%E9" with no sign extension.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

QueryArgs ParseQuery(std::string_view raw) {
  QueryArgs out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // The empty pieces left by "&&" or by a trailing '&' are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair with no '=' gets an empty value, so "flag" becomes ("flag", ""); a pair whose key or
    // value has a malformed escape is dropped whole.
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(QueryArgs args) {
  // args is taken by value, so the caller's order is untouched; "b=2&a=x y" encodes as
  // "a=x+y&b=2".
  std::stable_sort(args.begin(), args.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : args) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace velmor::request
