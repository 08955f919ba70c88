/*
 * Holds one row per model from models.def and answers every lookup on a type code by a linear scan
 * of it; a code absent from the table gets the name "Unknown", family 0 and an empty signal table.
 */
#include "devices/types/device_type.h"

#include <array>

namespace velmor::devices::types {
namespace {

struct Model {
  std::uint8_t code;
  std::string_view name;
  std::uint8_t family;  // 0: none
  const SignalModel& (*signals)();
};

constexpr std::array kModels = {
#define VELMOR_MODEL(constant, code, name, family, signals, driver) \
  Model{code, name, family, &signals},
#include "devices/types/models.def"
#undef VELMOR_MODEL
};

const Model* Find(std::uint8_t code) {
  for (const auto& m : kModels) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

std::uint8_t FamilyOf(std::uint8_t code) {
  const Model* m = Find(code);
  return m ? m->family : 0;
}

}  // namespace

std::string Type::String() const {
  const Model* m = Find(code_);
  return std::string(m ? m->name : "Unknown");
}

// Two members of one family do not match each other: if codes 21 and 22 both have family 241,
// neither family equals the other's code, so only the family code itself matches either of them.
bool Type::Is(Type other) const {
  if (code_ == other.code_) return true;
  const std::uint8_t mine = FamilyOf(code_);
  const std::uint8_t theirs = FamilyOf(other.code_);
  return (mine != 0 && mine == other.code_) || (theirs != 0 && theirs == code_);
}

const SignalModel& Type::Signals() const {
  static const SignalModel none;
  const Model* m = Find(code_);
  return m ? m->signals() : none;
}

}  // namespace velmor::devices::types
