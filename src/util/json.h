#pragma once
// The JSON value type of the service. Objects keep their members in insertion
// order, since the wire formats fix member order.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmor::util {

using Json = nlohmann::ordered_json;

// Encodes without failing on text that is not UTF-8 (device text may not be):
// invalid bytes become U+FFFD.
inline std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON number read as an integer of type T. A fraction, or a value outside
// T's range (such as 1e300), is a type error instead of an undefined conversion.
template <std::integral T>
T ExactInteger(const Json& j) {
  using Limits = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (j.is_number_float()) {
    // The bounds are powers of two, so they are exact doubles.
    const double v = j.get<double>();
    const double high = std::ldexp(1.0, Limits::digits);
    const double low = Limits::is_signed ? -high : 0.0;
    if (std::isfinite(v) && v == std::trunc(v) && v >= low && v < high) return static_cast<T>(v);
  }
  throw Json::type_error::create(302, "expected an integer in range, got " + j.dump(), &j);
}

}  // namespace velmor::util
