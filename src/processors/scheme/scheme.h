#pragma once
// The live scheme: built from the database at start, its links closed at
// stop, snapshots for the API, and the operator data of circles.
#include <memory>

#include "types/device_info.h"
#include "types/devices_scheme.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::scheme {

// Reads every stored circle, starts each (a circle that cannot start stays
// with status "unable to connect: …" and a reconnect worker), starts a
// discovery pass over 1..254 on each started circle, and publishes the live
// scheme. Fails only when the circles cannot be read.
verrors::Error Init();

// The live scheme; none before Init.
std::shared_ptr<types::DevicesScheme> Get();

// Closes the link session of every circle; the records stay.
void Finalize();

// The live scheme as JSON text handed to `sink` in pieces, circle by circle,
// each circle read under its own lock as a copy of it would be: without
// command catalogues when `short_form`, with the devices' parameters when
// `with_options`; "null" before Init. Written straight from the records,
// since a copy of a large scheme costs more than its text.
verrors::Error WriteJSON(bool short_form, bool with_options,
                         const std::function<verrors::Error(std::string_view)>& sink);

// Stores a circle's description and tag (DeviceType "circle" only); its
// enabled flag stays as it is.
verrors::Error SetDeviceInfo(types::DeviceInfo info);

// Longest wait of the stop for one circle: the first port's time-out times
// one more than its devices, so that a poll in flight can finish.
inline constexpr util::Duration kMaxStopWait = std::chrono::seconds(30);
util::Duration StopWait(const types::Circle& circle);

// The stop hook: disables every circle and marks it inactive, waits once for
// the longest StopWait (at most kMaxStopWait), then Finalize.
void StopScheme();

}  // namespace velmor::processors::scheme
