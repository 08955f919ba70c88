#pragma once
// The circle processor: brings one circle to life (link session, workers,
// connect, ring check), keeps its device table current by discovery passes
// and polls its devices' status.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/circle.h"
#include "verrors/verrors.h"

namespace velmor::processors::circles {

// Watchdog of one status poll: a poll still running after it is left to
// finish on its own and the next period starts as usual.
inline constexpr auto kStatusWatchdog = std::chrono::seconds(60);

// Starts the circle: link session by converter kind, signal queues and their
// listeners, the periodic workers, Connect, the ring check, and the
// operator data. An unknown kind fails before anything starts ("unknown
// device"); a failed connect leaves the workers running for the caller's
// reconnect loop. Every worker ends when the circle is closed.
verrors::Error Init(const std::shared_ptr<types::Circle>& circle);

// One discovery pass over first..last on the caller's thread: reconciles the
// devices found with the known ones, adds the new ones and publishes the
// presence events. Returns the discovery's error even when devices were
// found. A circle without link session fails at once.
verrors::Error Update(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                      std::uint8_t last);
// Update on a worker of its own; its error is logged.
void AsyncUpdate(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                 std::uint8_t last);

// One status poll of every enabled device, in rising address order.
void PollStatus(const std::shared_ptr<types::Circle>& circle);
// PollStatus on a worker of its own, waited for at most kStatusWatchdog;
// false when the watchdog fired.
bool PollStatusWithWatchdog(const std::shared_ptr<types::Circle>& circle);

namespace detail {
// Workers started by Init.
void PeriodicalStatusUpdater(const std::shared_ptr<types::Circle>& circle);
void UpdateStatusListener(const std::shared_ptr<types::Circle>& circle);
// Publishes an event about the circle (and device) from a worker of its own.
void Publish(std::string_view type, const std::shared_ptr<types::Circle>& circle,
             const std::shared_ptr<types::Device>& device, std::string message);
}  // namespace detail

}  // namespace velmor::processors::circles
