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

// What one identification request to an address found: a device (with its
// driver), nobody (silence, a garbled or unknown answer; `err` tells a
// garbled one), a line that could not take the request now (busy or
// reconnecting: ask again later), or a failure of the link or the driver.
struct Probe {
  enum Result { kFound, kEmpty, kLineBusy, kFailed };
  Result result = kEmpty;
  DevicePtr device;
  verrors::Error err;
  std::string progress;  // the step in words, for the progress queue
};

// Sends the identification command to `addr`, written at most `tries` times
// (0: the session's count), and makes the driver for what answers.
Probe Identify(CirclePtr circle, std::uint8_t addr, std::uint8_t tries);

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
