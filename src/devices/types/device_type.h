#pragma once
// The one-byte type code a device reports when identified; its text form is
// the model name.
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/types/signal.h"

namespace velmor::devices::types {

class Type {
 public:
  static constexpr std::string_view kCatalogueName = "devicetype.Type";

  // One constant per model, k<constant> of models.def (kKB = 1, kS1 = 21, ...).
  // 241 only names the S family as a whole; 253 and 254 are only ever
  // reported by the T-family drivers, never by a device.
#define VELMOR_MODEL(constant, code, ...) static constexpr std::uint8_t k##constant = code;
#include "devices/types/models.def"
#undef VELMOR_MODEL

  constexpr Type() = default;
  constexpr explicit Type(std::uint8_t code) : code_(code) {}

  constexpr std::uint8_t Byte() const { return code_; }
  // The model name, "Unknown" for a code without one.
  std::string String() const;
  // Equal codes match, and a family code (241, the S family) matches each of
  // its members, both ways round.
  bool Is(Type other) const;

  // The signal table of the model's drivers; an empty one for a code without
  // a model.
  const SignalModel& Signals() const;

  friend constexpr bool operator==(Type a, Type b) = default;
  friend constexpr auto operator<=>(Type a, Type b) = default;

 private:
  std::uint8_t code_ = 0;
};

}  // namespace velmor::devices::types
