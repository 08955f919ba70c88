#pragma once
// Creating drivers: NewDevice turns a type code into an initialised driver,
// Find scans an address range of a circle and registers a driver for each
// device that identifies itself.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "devices/device.h"
#include "devices/devices.h"
#include "util/channel.h"
#include "verrors/verrors.h"

namespace velmor::devices {

using Progress = std::shared_ptr<util::Channel<std::string>>;

// The driver for `type` at `addr`, bound to `circle`. Code 76 is probed with
// a status request: an off bit (8) on either flank makes a T1 (254), none a
// T2 (253). Codes without a driver fail with "unknown device".
verrors::Result<DevicePtr> NewDevice(CirclePtr circle, types::Type type, std::uint8_t addr);

// The maximum number of devices one scan registers.
inline constexpr int kMaxFoundDevices = 32;

// Scans `first` to `last` (never past 255) with the identification command.
// Silent or garbled addresses are skipped; any other link failure, a reply
// that fails its check or decoding, or a failed T probe ends the scan with
// no registry. Otherwise the registry comes back with an error only when the
// last address scanned answered too short or with a wrong echo. Every step's
// text is handed to `progress` (when given), which is closed on return.
std::pair<std::shared_ptr<Devices>, verrors::Error> Find(CirclePtr circle, std::uint8_t first,
                                                         std::uint8_t last, Progress progress);

}  // namespace velmor::devices
