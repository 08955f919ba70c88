#pragma once
// Hexadecimal text of bytes, lower case, as frames and logs carry it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::util {

std::string HexEncode(std::span<const std::uint8_t> bytes);
// Two hex digits per byte, either case; odd lengths and other characters fail.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);
// Value of one hex digit, or -1.
int HexDigit(char c);

}  // namespace velmor::util
