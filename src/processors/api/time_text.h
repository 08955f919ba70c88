#pragma once
// Times in the plain text form journal details use:
// "2024-03-01 14:05:09.5 +0300 MSK"; the zero time reads
// "0001-01-01 00:00:00 +0000 UTC".
#include <string>

#include "util/time.h"

namespace velmor::processors::api {

std::string TimeText(const util::Time& t);

}  // namespace velmor::processors::api
