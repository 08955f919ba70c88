/*
 * Maps the Q model's codes to their values and names, and handles the crossing-flag byte: Flags
 * splits it into its set bits, String names them, and both firmware conversions share one bit
 * reversal.
 */
#include "devices/velmorq/codes.h"

namespace velmor::devices::velmorq {

float RejectionValue(Rejection r) {
  static constexpr float kValues[] = {0.0f, 0.8f, 1.0f, 1.2f, 1.4f, 1.6f, 1.8f, 2.0f, 2.2f,
                                      2.4f, 2.7f, 3.0f, 3.3f, 3.6f, 3.9f, 4.2f, 4.5f};
  const auto b = r.Byte();
  // Code b reads entry b - 1: code 1 gives 0.0, 11 gives 2.7, 17 gives 4.5.
  return b >= 1 && b <= 17 ? kValues[b - 1] : 0.0f;
}

// Code 3 gives 1.5.
float ARPValue(ARP a) { return a.Byte() <= 5 ? 0.5f * a.Byte() : 0.0f; }

std::string_view ChannelName(Channel c) {
  static constexpr std::string_view kNames[] = {"OFF", "LF", "HF", "reserved"};
  return c.Byte() <= 3 ? kNames[c.Byte()] : "";
}

namespace {
std::string_view FlagName(std::uint8_t flag) {
  switch (flag) {
    case 0:
      return "cross all off";
    case 1:
      return "cross 3 and 4";
    case 2:
      return "cross 2 and 4";
    case 4:
      return "cross 2 and 3";
    case 8:
      return "cross 1 and 4";
    case 16:
      return "cross 1 and 3";
    case 32:
      return "cross 1 and 2";
    default:
      return "";
  }
}

// Bit i moves to bit 5 - i, so 1 becomes 32 and 3 becomes 48; bits 6 and 7 are never read, and
// applying it twice returns the low six bits.
Cross Reverse6(Cross c) {
  std::uint8_t out = 0;
  for (int i = 0; i < 6; ++i) {
    if (c.Byte() & (1u << i)) out |= static_cast<std::uint8_t>(1u << (5 - i));
  }
  return Cross(out);
}
}  // namespace

std::vector<std::uint8_t> Cross::Flags() const {
  std::vector<std::uint8_t> flags;
  for (int i = 0; i < 6; ++i) {
    if (b_ & (1u << i)) flags.push_back(static_cast<std::uint8_t>(1u << i));
  }
  // A byte with none of its low six bits set, such as 0x40, yields {0}, named "cross all off".
  if (flags.empty()) flags.push_back(0);
  return flags;
}

std::string Cross::String() const {
  std::string out = "has ";
  bool first = true;
  for (auto f : Flags()) {
    if (!first) out += " & ";
    out += FlagName(f);
    first = false;
  }
  return out;
}

Cross ConvertToFM5(Cross c) { return Reverse6(c); }
Cross ConvertFromFM5(Cross c) { return Reverse6(c); }

}  // namespace velmor::devices::velmorq
