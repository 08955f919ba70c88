#pragma once
// Broken-ring recovery: split mode when the ring is cut, a watcher that tries
// the ring mode again, and the reconnect loop every part of the runtime uses
// when a circle's link fails.
#include <memory>
#include <string>

#include "types/circle.h"
#include "verrors/verrors.h"

namespace velmor::processors::circles::fallback {

// Period of the restore watcher when the circle has none.
inline constexpr util::Duration kDefaultRestoreBrokenPeriod = std::chrono::seconds(60);

// Enters split mode (both ports TRX) and starts the restore watcher. A UDP
// circle whose two ports would listen on one local port cannot split: it is
// reported once, stays in ring mode marked broken and keeps being polled,
// and the watcher still looks for the repaired ring.
void CircleBroken(const std::shared_ptr<types::Circle>& circle);

// The reconnect loop: returns once the circle is connected again, when it is
// closed, or at once when a reconnect of the circle already runs. Retries
// every second.
//
// The new session takes the converter kind of the old one and the port
// records of the circle (Circle::Ports), not those of the old session:
// SetStateFallback changes the roles there, and a reconnect is how a new
// mode reaches the converter.
//
// A lost link (kLinkLost) is made visible: the circle publishes "device
// missing" and every device it takes down publishes "device missing", to be
// paired by "Circle reconnect successful" and, as polls find them, "device
// found". A change of mode (ring or split) publishes nothing of that.
enum class Cause { kModeChange, kLinkLost };
void Reconnect(const std::shared_ptr<types::Circle>& circle, Cause cause = Cause::kModeChange);

// One restore step of a broken circle; no error when the watcher should stop
// (circle closed, not broken, or ring whole again). "not started" while a
// discovery pass runs or the circle is disabled or inactive; "no reply" while
// the ring is still cut.
verrors::Error DoRestore(const std::shared_ptr<types::Circle>& circle);

// Why the circle cannot enter split mode; empty when it can.
std::string SplitModeObstacle(const types::Circle& circle);

}  // namespace velmor::processors::circles::fallback
