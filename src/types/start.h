#pragma once
// One start of the service, as the `starts` table keeps it.
#include <cstdint>
#include <string>
#include <vector>

#include "util/time.h"

namespace velmor::types {

struct Start {
  std::int64_t ID = 0;
  util::Time Timestamp;
  std::vector<std::uint8_t> Checksum;
  std::string Version;
};

}  // namespace velmor::types
