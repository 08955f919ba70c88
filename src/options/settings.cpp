/*
 * Stores flattened settings in a map keyed by lower-case path and converts stored values to field
 * types. Set uses the part counts of two writes to one path to decide which wins. The To*
 * functions never fail and fall back to the type's zero value.
 */
#include "options/settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace velmor::options::detail {

// The key limit applies only to new paths. Rewriting an existing path always returns true, even
// when the write is ignored. Example: a slot set with parts 1 keeps its value when the same path
// comes again with parts 2.
bool Settings::Set(std::string_view path, int parts, Value value) {
  std::string key = Lower(path);
  auto it = values_.find(key);
  if (it == values_.end()) {
    if (values_.size() >= kMaxKeys) return false;
    values_.emplace(std::move(key), Slot{std::move(value), parts});
  } else if (parts <= it->second.parts) {
    it->second = Slot{std::move(value), parts};
  }
  return true;
}

// Looks the key up as given. Stored keys are all lower-case, so a caller must lower the key first.
const Value* Settings::Find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second.value;
}

// Only ASCII letters change; every other byte, including UTF-8 bytes, is kept.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinKey(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string out;
  out.reserve(prefix.size() + 1 + key.size());
  out.append(prefix).append(1, '.').append(key);
  return out;
}

namespace {

// Shortest text that reads back as the same number, without an exponent.
std::string FloatText(double f) {
  // Fixed notation keeps every integer digit, so 1e20 becomes "100000000000000000000". Non-finite
  // values get names instead.
  if (!std::isfinite(f)) return std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// Optional sign, digits, optional fraction: a number without a unit.
bool IsBareNumber(std::string_view s) {
  // Example: "-1.5" and ".5" pass, "." and "-" fail for want of a digit, and "1.2.3" fails on the
  // second dot.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

std::optional<util::Duration> FloatNanos(double f) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(f) || f >= kLimit || f < -kLimit) return std::nullopt;
  // The cast truncates toward zero: 1.9 gives 1ns and -1.9 gives -1ns.
  return util::Duration(static_cast<std::int64_t>(f));
}

}  // namespace

std::string ToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kString:
      return v.text;
    case Value::Kind::kBool:
      return v.boolean ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.integer);
    case Value::Kind::kFloat:
      return FloatText(v.real);
    case Value::Kind::kOther:
      break;
  }
  return "";
}

bool ToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.boolean;
    case Value::Kind::kInt:
      return v.integer != 0;
    case Value::Kind::kFloat:
      return v.real != 0;
    case Value::Kind::kString: {
      const std::string_view t = v.text;
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE";
    }
    case Value::Kind::kOther:
      break;
  }
  return false;
}

util::Duration ToDuration(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInt:
      return util::Duration(v.integer);
    case Value::Kind::kFloat:
      return FloatNanos(v.real).value_or(util::Duration(0));
    case Value::Kind::kString: {
      // If ParseDuration rejects the text, a bare number gets "ns" appended and is tried again, so
      // "2500" reads as 2500 nanoseconds.
      if (auto d = util::ParseDuration(v.text)) return *d;
      if (IsBareNumber(v.text)) {
        if (auto d = util::ParseDuration(v.text + "ns")) return *d;
      }
      return util::Duration(0);
    }
    case Value::Kind::kBool:
    case Value::Kind::kOther:
      break;
  }
  return util::Duration(0);
}

std::uint64_t ToCount(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInt:
      return v.integer > 0 ? static_cast<std::uint64_t>(v.integer) : 0;
    case Value::Kind::kString: {
      // from_chars into an unsigned type takes no sign, so "-1" and "+1" give 0. So do "", "12abc"
      // and any text past the uint64 range.
      std::uint64_t n = 0;
      const char* end = v.text.data() + v.text.size();
      const auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
      return ec == std::errc() && ptr == end ? n : 0;
    }
    case Value::Kind::kFloat:
    case Value::Kind::kBool:
    case Value::Kind::kOther:
      break;
  }
  return 0;
}

}  // namespace velmor::options::detail
