#pragma once
// One device's status poll: the driver's status request, and each port's
// status byte turned into flags, a signals text and events.
#include <cstdint>
#include <memory>

#include "devices/types/signal.h"
#include "types/device.h"
#include "verrors/verrors.h"

namespace velmor::processors::devices {

// Sends the status request and evaluates every port it reports; the driver's
// error is returned unchanged and nothing changes then. T-family devices are
// followed by the configured pause (api.workaround_t_status_request).
verrors::Error UpdateStatus(const std::shared_ptr<types::Device>& device);

// Evaluates one port's status byte: the port record is made on first sight;
// alarm, fault, off, block opening (port 0 only), short circuit and cable
// break are updated in that order, each change publishing one event; then
// the signals text. On first sight, listed alarms whose condition is off
// are cleared (they ended while the port was not polled).
void PortSignals(const std::shared_ptr<types::Device>& device, std::uint8_t port,
                 ::velmor::devices::types::Signal signal);

}  // namespace velmor::processors::devices
