#pragma once
// The ASCII frames spoken on a circle. Every frame ends with CR; numbers travel
// as pairs of hex digits (sent lower case, accepted in either case).
//   request  "$" addr cmd body… check CR, check = addr + cmd + body (mod 256)
//   reply    "!"|"?" cmd body… check CR, check = cmd + body (mod 256)
//   ring check "%_cbc" CR, passed round the ring unchanged
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::converter {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kCR = '\r';
inline constexpr std::string_view kCheckBrokenCircleBody = "%_cbc";

// Appends two lower-case hex digits per byte.
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes);
// Sum of the bytes modulo 256.
std::uint8_t CheckSum(std::span<const std::uint8_t> bytes);

// "$" addr cmd body check CR.
Bytes EncodeRequest(std::uint8_t addr, std::uint8_t cmd_id, std::span<const std::uint8_t> body);
// start cmd body check CR, start "!" when `ok`, else "?".
Bytes EncodeReply(bool ok, std::uint8_t cmd_id, std::span<const std::uint8_t> body);

// The frame found in one received piece (text up to and including a CR).
// The match follows the pattern  [!$?%] \w{2} \w* CR  at the end of the piece,
// searched rather than anchored: bytes before the start character are ignored.
struct FrameMatch {
  std::size_t start = 0;   // offset of the start character in the piece
  char kind = 0;           // '!', '?', '$' or '%'
  std::string_view frame;  // from the start character to the CR
  std::string_view cmd;    // the two characters after the start character
};
std::optional<FrameMatch> MatchFrame(std::string_view piece);

// Hex text to bytes the way replies are decoded: pairs of digits in either
// case. On a fault the bytes decoded so far are kept and `fault` says what
// went wrong.
struct HexResult {
  enum class Fault { kNone, kInvalidByte, kOddLength };
  Bytes bytes;
  Fault fault = Fault::kNone;
  std::string message;  // the fault's description
};
HexResult DecodeHex(std::string_view text);

// Text of bytes with surrounding white space removed.
std::string_view TrimSpace(std::string_view text);

}  // namespace velmor::converter
