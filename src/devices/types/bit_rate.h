#pragma once
// The code of a device's link speed, as the set-bit-rate command sends and
// reports it. Codes 0 to 5 are valid; what each one means is the device's.
#include <cstdint>
#include <string_view>

namespace velmor::devices::types {

class BitRate {
 public:
  static constexpr std::string_view kCatalogueName = "bitrates.BitRate";
  static constexpr std::uint8_t kMax = 5;
  // What a device reply outside the valid range is read as.
  static constexpr std::uint8_t kFallback = 1;

  constexpr BitRate() = default;
  constexpr explicit BitRate(std::uint8_t code) : code_(code) {}
  // A code read from a device: outside 0..5 it reads as 1.
  static constexpr BitRate FromReply(std::uint8_t code) {
    return BitRate(code <= kMax ? code : kFallback);
  }

  constexpr std::uint8_t Byte() const { return code_; }
  friend constexpr bool operator==(BitRate a, BitRate b) = default;

 private:
  std::uint8_t code_ = 0;
};

}  // namespace velmor::devices::types
