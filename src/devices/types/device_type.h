#pragma once
// The one-byte type code a device reports when identified; its text form is
// the model name.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::devices::types {

class Type {
 public:
  static constexpr std::string_view kCatalogueName = "devicetype.Type";

  // Codes that have a name. 241 only names the S family as a whole; 253 and
  // 254 are only ever reported by the T-family drivers, never by a device.
  static constexpr std::uint8_t kKB = 1;
  static constexpr std::uint8_t kS1 = 21;
  static constexpr std::uint8_t kS2 = 22;
  static constexpr std::uint8_t kS3 = 23;
  static constexpr std::uint8_t kS4 = 31;
  static constexpr std::uint8_t kQ = 43;
  static constexpr std::uint8_t kT = 76;
  static constexpr std::uint8_t kSFamily = 241;
  static constexpr std::uint8_t kT2 = 253;
  static constexpr std::uint8_t kT1 = 254;
  static constexpr std::uint8_t kUnknown = 255;

  constexpr Type() = default;
  constexpr explicit Type(std::uint8_t code) : code_(code) {}

  constexpr std::uint8_t Byte() const { return code_; }
  // The model name, "Unknown" for a code without one.
  std::string String() const;
  // Equal codes match, and the S family code matches each of its members
  // (both ways round).
  bool Is(Type other) const;

  friend constexpr bool operator==(Type a, Type b) = default;
  friend constexpr auto operator<=>(Type a, Type b) = default;

 private:
  std::uint8_t code_ = 0;
};

}  // namespace velmor::devices::types
