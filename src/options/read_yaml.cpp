/*
 * Loads YAML text with yaml-cpp and flattens its mappings into Settings, resolving each plain
 * scalar to a bool, integer, float or text. Null values and non-scalar keys are skipped, and
 * sequences and mappings are recorded as Other. Every exception becomes an error value, which
 * carries a one-based line when the parser gives a mark.
 */
#include <charconv>
#include <cstdlib>
#include <string>

#include <yaml-cpp/yaml.h>

#include "options/readers.h"

namespace velmor::options::detail {
namespace {

// Accepts an optional sign, digits with an optional fraction, and an optional exponent that needs
// at least one digit. For example "1.5e3", ".5" and "5." pass, while ".", "1e" and "0x10" fail.
bool IsFloatText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A plain (unquoted, untagged) scalar resolved as YAML 1.2's core schema does
// for the types the record uses; quoted and tagged scalars stay text.
Value Resolve(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp tags a plain scalar "?", so a quoted or explicitly tagged scalar keeps its text.
  if (node.Tag() != "?") return Value::String(s);
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  std::int64_t i = 0;
  // from_chars takes no leading '+', so it is skipped here. "+5" reads as 5, while "+" alone
  // leaves an empty range and falls through to text.
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const char* end = s.data() + s.size();
  if (auto [p, ec] = std::from_chars(begin, end, i);
      ec == std::errc() && p == end && begin != end) {
    return Value::Int(i);
  }
  // An integer too large for int64, such as "99999999999999999999", fails from_chars with
  // out_of_range and is read here as a float.
  if (IsFloatText(s)) return Value::Float(std::strtod(s.c_str(), nullptr));
  return Value::String(s);
}

bool NoValue(const YAML::Node& node) {
  if (node.IsNull()) return true;
  // Only a plain scalar can spell null, so a quoted "null" stays a text value.
  if (!node.IsScalar() || node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool Flatten(const YAML::Node& map, const std::string& prefix, int depth, Settings& out,
             verrors::Error& err) {
  if (depth > kMaxDepth) {
    err = TooDeepError();
    return false;
  }
  for (const auto& item : map) {
    if (!item.first.IsScalar()) continue;  // a list or map as a key names nothing
    const std::string path = JoinKey(prefix, item.first.Scalar());
    const YAML::Node& node = item.second;
    // Unlike the TOML reader, a null leaves no key at all, so a later write of the same path meets
    // no earlier slot.
    if (NoValue(node)) continue;  // no value: the default applies
    // A mapping is itself a value no field converts from; its keys follow.
    if (!out.Set(path, depth, node.IsScalar() ? Resolve(node) : Value::Other())) {
      err = TooManyKeysError();
      return false;
    }
    if (node.IsMap() && !Flatten(node, path, depth + 1, out, err)) return false;
  }
  return true;
}

}  // namespace

verrors::Result<Settings> ReadYAML(std::string_view text) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    Settings out;
    // An empty document loads as a null node and gives empty settings instead of an error.
    if (NoValue(doc)) return out;  // an empty file
    if (!doc.IsMap())
      return std::unexpected(verrors::Error::Plain("the top level is not a mapping"));
    verrors::Error err;
    if (!Flatten(doc, "", 1, out, err)) return std::unexpected(err);
    return out;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(verrors::Error::Plain(e.msg));
    // The mark's line is zero-based, so one is added for the message.
    return std::unexpected(LineError(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return std::unexpected(verrors::Error::Plain(e.what()));
  }
}

}  // namespace velmor::options::detail
