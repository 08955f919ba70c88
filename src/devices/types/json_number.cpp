#include "devices/types/json_number.h"

#include <cmath>

namespace velmor::devices::types {

namespace {
constexpr double kTwo64 = 18446744073709551616.0;

// Integer part of `d` modulo 2^64; a cast of an out-of-range double would be
// undefined, so the reduction happens in floating point, where it is exact.
std::uint64_t DoubleBits(double d) {
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 0) return static_cast<std::uint64_t>(std::fmod(t, kTwo64));
  const auto magnitude = static_cast<std::uint64_t>(std::fmod(-t, kTwo64));
  return std::uint64_t{0} - magnitude;
}
}  // namespace

std::optional<std::uint64_t> JsonNumberBits(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case util::Json::value_t::number_integer:
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    case util::Json::value_t::number_float:
      return DoubleBits(v.get<double>());
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::devices::types
