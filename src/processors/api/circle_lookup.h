#pragma once
// Finding circles and devices of the live scheme by the IDs requests carry.
#include <memory>
#include <string_view>

#include "types/circle.h"
#include "types/device.h"
#include "types/devices_scheme.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// The circle, or "device not found" ("scheme not found" without a scheme).
verrors::Result<std::shared_ptr<types::Circle>> GetCircle(const types::DevicesScheme* scheme,
                                                          std::string_view circle_id);
// The device of a full device ID (circle ID, dot, address).
verrors::Result<std::shared_ptr<types::Device>> GetDevice(const types::DevicesScheme* scheme,
                                                          std::string_view full_id);

}  // namespace velmor::processors::api
