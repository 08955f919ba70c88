#pragma once
// Turning JSON numbers into device integers: truncate toward zero, then keep
// the low bits (two's complement), as a fixed-width integer conversion does.
#include <cstdint>
#include <optional>

#include "util/json.h"

namespace velmor::devices::types {

// The number's integer part modulo 2^64, or none when `v` is not a number
// (text, boolean, null, list, object). Never undefined for huge or negative
// values.
std::optional<std::uint64_t> JsonNumberBits(const util::Json& v);

}  // namespace velmor::devices::types
