#pragma once
// The form of a circle ID.
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

inline constexpr std::size_t kMaxCircleIDLength = 100;

// Empty when the ID is 1 to 100 characters of A-Z, a-z, 0-9, '.', '_' and
// '-'; otherwise a "parse data error" saying so. Any other ID would be stored
// but unreachable: a path segment cannot hold "/", nor be empty.
verrors::Error CheckCircleID(std::string_view id);

}  // namespace velmor::processors::api
