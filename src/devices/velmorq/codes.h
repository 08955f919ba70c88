#pragma once
// The Q model's named setting codes. The plain constructors keep any byte
// (commands send what they are given); the FromByte constructors normalise
// values read from the device or taken from a parameter set.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::devices::velmorq {

#define VELMOR_Q_BYTE_TYPE(Name)                                         \
  class Name {                                                           \
   public:                                                               \
    static constexpr std::string_view kCatalogueName = "velmorq." #Name; \
    constexpr explicit Name(std::uint8_t b = 0) : b_(b) {}               \
    constexpr std::uint8_t Byte() const { return b_; }                   \
    friend constexpr bool operator==(Name a, Name b) = default;          \
                                                                         \
   private:                                                              \
    std::uint8_t b_;                                                     \
  }

VELMOR_Q_BYTE_TYPE(Rejection);
VELMOR_Q_BYTE_TYPE(ARP);
VELMOR_Q_BYTE_TYPE(Impulse);
VELMOR_Q_BYTE_TYPE(Pause);
VELMOR_Q_BYTE_TYPE(Window);
VELMOR_Q_BYTE_TYPE(Delay);
VELMOR_Q_BYTE_TYPE(Channel);

#undef VELMOR_Q_BYTE_TYPE

// A set of six crossing flags: 1 "cross 3 and 4", 2 "cross 2 and 4",
// 4 "cross 2 and 3", 8 "cross 1 and 4", 16 "cross 1 and 3", 32 "cross 1 and
// 2"; bits 6 and 7 are no flags.
class Cross {
 public:
  static constexpr std::string_view kCatalogueName = "velmorq.Cross";
  constexpr explicit Cross(std::uint8_t b = 0) : b_(b) {}
  constexpr std::uint8_t Byte() const { return b_; }
  // The flags present, ascending; {0} when none is.
  std::vector<std::uint8_t> Flags() const;
  // "has " and the flags' names joined with " & " ("has cross all off").
  std::string String() const;
  friend constexpr bool operator==(Cross a, Cross b) = default;

 private:
  std::uint8_t b_;
};

// 1..17, otherwise 1.
constexpr Rejection RejectionFromByte(std::uint8_t b) {
  return Rejection(b >= 1 && b <= 17 ? b : 1);
}
// 0..5, otherwise 0.
constexpr ARP ARPFromByte(std::uint8_t b) { return ARP(b <= 5 ? b : 0); }
// 2..14, otherwise 2.
constexpr Impulse ImpulseFromByte(std::uint8_t b) { return Impulse(b >= 2 && b <= 14 ? b : 2); }
// 1..9, otherwise 1.
constexpr Pause PauseFromByte(std::uint8_t b) { return Pause(b >= 1 && b <= 9 ? b : 1); }
// 0..11, otherwise 0.
constexpr Window WindowFromByte(std::uint8_t b) { return Window(b <= 11 ? b : 0); }
// 2..13, otherwise 2.
constexpr Delay DelayFromByte(std::uint8_t b) { return Delay(b >= 2 && b <= 13 ? b : 2); }

// The rejection frequency a code stands for (0 outside 1..17).
float RejectionValue(Rejection r);
// 0.5 × code (0 outside 0..5).
float ARPValue(ARP a);
// "OFF", "LF", "HF", "reserved"; "" for other values.
std::string_view ChannelName(Channel c);

// Newer firmware numbers the six flags the other way round; both directions
// reverse the six bits and drop bits 6 and 7.
Cross ConvertToFM5(Cross c);
Cross ConvertFromFM5(Cross c);

}  // namespace velmor::devices::velmorq
