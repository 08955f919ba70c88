#pragma once
// A full device ID is the circle ID, a dot and the device address in decimal.
#include <cstdint>
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

struct SplitResult {
  std::string circle_id;
  std::uint8_t device_id = 0;
};

// Splits at the last dot that only digits follow. The digits are read as a
// 32-bit unsigned number and kept modulo 256. Errors have type
// "device not found".
verrors::Result<SplitResult> SplitID(std::string_view full_id);

}  // namespace velmor::processors::api
