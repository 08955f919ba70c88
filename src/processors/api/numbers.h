#pragma once
// Numbers taken from request paths and queries. Outside text never overflows
// or reads past its end: anything that is not a decimal number in range reads
// as "no number".
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::processors::api {

// A decimal integer with an optional sign, as a 64-bit value; nothing for
// empty text, any other character or a value out of range.
std::optional<std::int64_t> ParseInt(std::string_view text);

// ParseInt, 0 when there is no number.
std::int64_t IntOrZero(std::string_view text);

// The low byte of a number (the number kept modulo 256, two's complement for
// negative numbers).
inline std::uint8_t LowByte(std::int64_t n) { return static_cast<std::uint8_t>(n & 0xff); }

}  // namespace velmor::processors::api
