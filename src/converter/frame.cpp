/*
 * Encodes and decodes the text frames used on the line. A frame is a start character, the
 * lowercase hex of a head and a body, one hex checksum byte and a CR. MatchFrame finds the last
 * frame at the end of a received piece. DecodeHex turns hex text back into bytes, reporting a bad
 * character or an odd length. TrimSpace strips ASCII white space.
 */
#include "converter/frame.h"

#include "util/format.h"
#include "util/hex.h"

namespace velmor::converter {

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (auto b : bytes) {
    // The high nibble comes first, in lowercase, so 0x3A becomes "3a".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

std::uint8_t CheckSum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  // The sum wraps modulo 256, so 0xFF + 0x02 gives 0x01.
  for (auto b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

namespace {

Bytes Encode(char start, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  std::string text(1, start);
  // The 4 extra characters are the start character, two checksum digits and the CR.
  text.reserve(4 + 2 * (head.size() + body.size()));
  AppendHex(text, head);
  AppendHex(text, body);
  // Head and body are summed together modulo 256. For example, EncodeRequest(1, 2, {3}) gives
  // "$010203", then "06", then CR.
  const std::uint8_t check = static_cast<std::uint8_t>(CheckSum(head) + CheckSum(body));
  AppendHex(text, std::span(&check, 1));
  text += static_cast<char>(kCR);
  return Bytes(text.begin(), text.end());
}

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

Bytes EncodeRequest(std::uint8_t addr, std::uint8_t cmd_id, std::span<const std::uint8_t> body) {
  const std::uint8_t head[] = {addr, cmd_id};
  return Encode('$', head, body);
}

Bytes EncodeReply(bool ok, std::uint8_t cmd_id, std::span<const std::uint8_t> body) {
  // A reply's head is only the command ID. It starts with '!' on success and '?' otherwise.
  return Encode(ok ? '!' : '?', std::span(&cmd_id, 1), body);
}

std::optional<FrameMatch> MatchFrame(std::string_view piece) {
  // Everything between the start character and the final CR must be word
  // characters, so the only possible start is the last non-word character
  // before the CR.
  if (piece.empty() || piece.back() != static_cast<char>(kCR)) return std::nullopt;
  const std::size_t end = piece.size() - 1;
  std::size_t i = end;
  while (i > 0 && IsWordChar(piece[i - 1])) --i;
  // If no character before CR falls outside the word set, there is no start character.
  if (i == 0) return std::nullopt;
  const std::size_t start = i - 1;
  const char kind = piece[start];
  if (kind != '!' && kind != '$' && kind != '?' && kind != '%') return std::nullopt;
  // At least two word characters must follow the start character. For "xx!0a17" CR, start is 2,
  // the kind is '!', and the result holds "!0a17" CR and "0a".
  if (end - i < 2) return std::nullopt;
  return FrameMatch{start, kind, piece.substr(start), piece.substr(i, 2)};
}

namespace {

// The byte as a code point, "U+0067 'g'", the quoted character only when it
// is printable (a byte stands for the Latin-1 character of the same value).
std::string CodePoint(std::uint8_t b) {
  std::string out = util::Sprintf("U+%04X", static_cast<unsigned>(b));
  // Printable ASCII is quoted as it is. Bytes from 0xa1 up, except 0xad, are quoted as two-byte
  // UTF-8, so 0xe9 is written as c3 a9. Other bytes get only the code point.
  if (b >= 0x20 && b < 0x7f) {
    out += util::Sprintf(" '%s'", std::string(1, static_cast<char>(b)));
  } else if (b >= 0xa1 && b != 0xad) {
    const char utf8[] = {static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f)),
                         0};
    out += util::Sprintf(" '%s'", std::string(utf8));
  }
  return out;
}

}  // namespace

HexResult DecodeHex(std::string_view text) {
  HexResult r;
  r.bytes.reserve(text.size() / 2);
  // Worded like the messages that the circle's error filter expects.
  auto invalid = [&](std::size_t pos) {
    r.fault = HexResult::Fault::kInvalidByte;
    r.message = "encoding/hex: invalid byte: " + CodePoint(static_cast<std::uint8_t>(text[pos]));
  };
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = util::HexDigit(text[i]);
    // The comma operator records the fault and returns the bytes decoded so far.
    if (hi < 0) return invalid(i), r;
    const int lo = util::HexDigit(text[i + 1]);
    if (lo < 0) return invalid(i + 1), r;
    r.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A bad trailing character is reported as an invalid byte in preference to odd length. "abc"
  // gives {0xab} with kOddLength, while "abz" reports U+007A 'z'.
  if (i < text.size()) {
    if (util::HexDigit(text[i]) < 0) return invalid(i), r;
    r.fault = HexResult::Fault::kOddLength;
    r.message = "encoding/hex: odd length hex string";
  }
  return r;
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    // Only ASCII white space is stripped, so String drops the trailing CR.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace velmor::converter
