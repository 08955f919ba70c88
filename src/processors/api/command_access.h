#pragma once
// Which right a device command of POST /v1/commands demands.
#include <string_view>

namespace velmor::processors::api {

// True for the commands that only read from a device: the getters (names
// ending in "Request", GetFlankDisabled, GetOptions), the amplitude
// measurement and the status reads. Every
// other command, an unknown name included, may change a device and demands
// the write right.
bool CommandOnlyReads(std::string_view name);

}  // namespace velmor::processors::api
