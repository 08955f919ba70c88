#pragma once
// printf-style formatting with the verbs the service's messages use:
// %s and %v (value in its plain form), %d, %x and %X (hexadecimal, also of
// text), %t (true/false), %q (quoted text), %f, %c, %#v (literal form: text
// quoted), %% and the flags - 0 + # and blank with width and precision.
// "%.0d" of 0 prints nothing. A verb without an argument prints "%!d(MISSING)".
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::util {

class FormatArg {
 public:
  using Value =
      std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool>;

  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
  FormatArg(const std::string& s) : value_(s) {}
  FormatArg(bool b) : value_(b) {}
  // A char is a byte of a frame or a text: never sign-extended.
  FormatArg(char c) : value_(static_cast<std::uint64_t>(static_cast<unsigned char>(c))) {}
  template <std::signed_integral I>
  FormatArg(I i) : value_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
  FormatArg(U u) : value_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point F>
  FormatArg(F f) : value_(static_cast<double>(f)) {}
  // Anything with a member String() (errors, records) prints as that text.
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& t) : value_(std::string(t.String())) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t count);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

// Quotes text the way log lines and %q show it: double quotes, backslash
// escapes for quotes, backslashes and control characters, \x escapes for bytes
// that are not valid UTF-8; printable Unicode stays as it is.
std::string Quote(std::string_view text);

}  // namespace velmor::util
