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

// Brings a stored or newly created circle to life on a worker of its own, so
// that no caller waits on its converter: Init, the reconnect loop when that
// fails (the status says why), then the start pass over 1..254.
void Start(const std::shared_ptr<types::Circle>& circle);

// How a discovery pass shows itself. A manual pass reports its progress in
// the circle's status from start to end; the start pass only while it asks
// the addresses with stored devices (supervision resumes from those), then
// sweeps the rest of the range quietly; a periodic pass sweeps quietly.
enum class Pass { kManual, kStart, kPeriodic };

// The error of a pass asked for while another runs on the circle.
inline constexpr std::string_view kPassRunning = "a discovery pass is already running";

// One discovery pass over first..last on the caller's thread. Addresses with
// stored devices come first; each request takes the line between two status
// rounds (types::LineShare), and each device that answers is reconciled or
// registered at once. Each address is asked once; a known device that does
// not answer is left to the status polls to judge. Returns the last address's error (a
// garbled answer or a link failure) even when devices were found; one pass
// runs per circle at a time (kPassRunning otherwise). A circle without link
// session fails at once.
verrors::Error Update(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                      std::uint8_t last, Pass pass = Pass::kManual);
// Update on a worker of its own, its error logged; false (and nothing
// started) while another pass keeps the circle for more than a few seconds.
bool AsyncUpdate(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                 std::uint8_t last, Pass pass = Pass::kManual);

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
