/*
 * SplitLines returns views into the given text, so the views are valid only while that text lives.
 * CR LF is one break, and a final break adds no empty line: "a\r\n\nb\n" gives "a", "", "b", and
 * empty text gives no lines. The trims strip spaces, tabs, form feeds and vertical tabs, never
 * line breaks.
 */
#pragma once
// Splits text into lines at LF, CR LF or CR, for the line-based readers.
#include <string_view>
#include <vector>

namespace velmor::options::detail {

inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

inline std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace velmor::options::detail
