#pragma once
// Parameter sets of devices as the API hands them out and takes them back.
// Every set handed out carries five system entries saying when, for which
// circle and device and by which program version it was made.
#include <cstdint>
#include <memory>
#include <string_view>

#include "devices/options/options.h"
#include "types/devices_scheme.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// The device's set: the cached one unless `refresh` or none is cached,
// otherwise read from the device (and cached when the read succeeds). The
// set may be absent without an error.
verrors::Result<devices::options::OptionsPtr> GetDeviceOptions(const types::DevicesScheme* scheme,
                                                               std::string_view circle_id,
                                                               std::uint8_t addr, bool refresh);
// Writes a JSON object as the device's set; drops the cached set on success.
verrors::Error SetDeviceOptions(const types::DevicesScheme* scheme, std::string_view circle_id,
                                std::uint8_t addr, std::string_view json);

}  // namespace velmor::processors::api
