// The longest stop ends before the service manager kills the process.
#include "cmd/velmorapi/stop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace velmor::cmd {
namespace {

using namespace std::chrono_literals;

TEST(StopBound, LeavesAMarginUnderTheUnitsStopTimeOut) {
  std::ifstream unit(VELMOR_UNIT_FILE);
  ASSERT_TRUE(unit) << VELMOR_UNIT_FILE;
  const std::string key = "TimeoutStopSec=";
  std::optional<std::chrono::seconds> timeout;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with(key)) timeout = std::chrono::seconds(std::stoi(line.substr(key.size())));
  }
  ASSERT_TRUE(timeout) << "no " << key << " in " << VELMOR_UNIT_FILE;
  // The margin covers closing connections, finalising the scheme and exiting.
  EXPECT_GE(*timeout - StopBound(), 10s) << "TimeoutStopSec=" << timeout->count();
}

}  // namespace
}  // namespace velmor::cmd
