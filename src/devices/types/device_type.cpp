#include "devices/types/device_type.h"

namespace velmor::devices::types {

std::string Type::String() const {
  switch (code_) {
    case kKB: return "Velmor-KB";
    case kS1: return "Velmor-S1";
    case kS2: return "Velmor-S2";
    case kS3: return "Velmor-S3";
    case kS4: return "Velmor-S4";
    case kQ: return "Velmor-Q";
    case kT: return "Velmor-T";
    case kSFamily: return "Velmor-S";
    case kT2: return "Velmor-T2";
    case kT1: return "Velmor-T1";
    default: return "Unknown";
  }
}

namespace {
bool InSFamily(std::uint8_t code) {
  return code == Type::kS1 || code == Type::kS2 || code == Type::kS3 || code == Type::kS4;
}
}  // namespace

bool Type::Is(Type other) const {
  if (code_ == other.code_) return true;
  return (code_ == kSFamily && InSFamily(other.code_)) ||
         (other.code_ == kSFamily && InSFamily(code_));
}

}  // namespace velmor::devices::types
