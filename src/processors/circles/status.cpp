// Status polls: the poll of a circle, its watchdog, and the two workers that
// run polls (periodically, and on request).
#include <algorithm>
#include <chrono>

#include "converter/circle.h"
#include "logging/registry.h"
#include "processors/circles/circles.h"
#include "processors/circles/fallback/fallback.h"
#include "processors/devices/error_fields.h"
#include "processors/devices/update_status.h"
#include "recovery/recovery.h"
#include "types/event.h"

namespace velmor::processors::circles {
namespace {

bool Debug() { return logging::Main().IsLevelEnabled(logging::Level::kDebug); }

void PollDevice(const std::shared_ptr<types::Circle>& circle,
                const std::shared_ptr<types::Device>& device, bool& stop) {
  const auto log = [&] {
    return logging::Main().WithFields(circle->Fields()).WithFields(device->Fields());
  };
  if (!device->IsEnabled()) {
    if (Debug()) log().Debug("Skip status update for not enabled device");
    return;
  }
  if (Debug()) log().Debug("Start update device status");
  if (auto err = devices::UpdateStatus(device)) {
    if (IsErrorType(err, verrors::kCircleConnectionNil)) {
      stop = true;
      return;
    }
    if (IsErrorType(err, verrors::kNoReply) && !device->IsActive()) return;
    WithErrorFields(log(), err).Error("Unable to update device status");
    device->Missing();
    device->SetStatusUpdatedAt(util::Time::Now());
    device->SetFailsCount(device->FailsCount() + 1);
    detail::Publish(types::kEventDeviceMissing, circle, device, "Unable to update device status");
    return;
  }
  if (!device->IsActive()) {
    if (Debug()) log().Debug("Try to activate device by update device status");
    device->Found();
    detail::Publish(types::kEventDeviceFound, circle, device, "Device found");
  }
  if (Debug()) log().Debug("Try to update time on device status update");
  const auto now = util::Time::Now();
  device->SetUpdatedAt(now);
  device->SetStatusUpdatedAt(now);
  device->SetFailsCount(0);
  if (Debug()) log().Debug("Stop update device status");
}

}  // namespace

void PollStatus(const std::shared_ptr<types::Circle>& circle) {
  const auto log = [&] { return logging::Main().WithFields(circle->Fields()); };
  if (circle->IsReconnectInProgress()) {
    log().Info("Don't need update devices status in reconnected circle");
    return;
  }
  if (!circle->IsEnabled()) {
    log().Info("Don't need update devices status in disabled circle");
    return;
  }
  if (!circle->IsActive()) {
    log().Info("Don't need update devices status in not active circle");
    return;
  }
  const auto devices = circle->GetDevices();
  if (devices.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  bool stop = false;
  for (const auto& [addr, device] : devices) {        // rising addresses
    if (circle->GetDevice(addr) != device) continue;  // removed meanwhile
    PollDevice(circle, device, stop);
    if (stop) return;  // no link: the status stays as it was
  }
  circle->SetLastPollCycle(std::chrono::steady_clock::now() - started);
  if (!circle->IsFindDevicesProgress()) circle->SetActualStatus();
}

bool PollStatusWithWatchdog(const std::shared_ptr<types::Circle>& circle) {
  // Room for the completion signal, so a poll that outlives the watchdog
  // never blocks on it.
  auto done = std::make_shared<util::Channel<types::Request>>(1);
  recovery::Go(recovery::Guard::kRestart, "poll " + circle->ID(), [circle, done] {
    PollStatus(circle);
    done->TrySend({});
  });
  return done->Receive(kStatusWatchdog).status == util::ChannelStatus::kOk;
}

void detail::UpdateStatusListener(const std::shared_ptr<types::Circle>& circle) {
  const auto queue = circle->NeedStatusUpdate();
  while (queue->Receive()) {
    if (!PollStatusWithWatchdog(circle)) logging::Main().Warn("Stop status update by timeout");
  }
}

void detail::PeriodicalStatusUpdater(const std::shared_ptr<types::Circle>& circle) {
  // Polls keep their period: each wait counts from the start of the last
  // round, so the poll and the ring check do not stretch it. A round longer
  // than the period is followed at once, without catching up the rounds missed.
  auto round = std::chrono::steady_clock::now();
  for (;;) {
    const auto period = circle->StatusUpdatePeriod();
    if (period <= util::Duration::zero()) break;
    round = std::max(round + period, std::chrono::steady_clock::now());
    if (circle->WaitClosed(round - std::chrono::steady_clock::now())) break;
    if (!circle->IsActive() || !circle->IsEnabled() || circle->IsReconnectInProgress()) continue;
    const auto started = std::chrono::steady_clock::now();
    if (!PollStatusWithWatchdog(circle)) {
      logging::Main()
          .WithFields(circle->Fields())
          .WithField("duration", util::FormatDuration(std::chrono::steady_clock::now() - started))
          .Warn("Stop status update by timeout");
    }
    if (circle->IsBroken() || circle->IsFindDevicesProgress()) continue;
    const auto link = circle->GetConnection();
    if (!link) continue;
    const auto err = link->CheckBrokenCircle();
    if (!err || IsErrorType(err, verrors::kNotCircle) ||
        IsErrorType(err, verrors::kCircleConnectionNil))
      continue;
    if (IsErrorType(err, verrors::kNoReply)) {
      fallback::CircleBroken(circle);
    } else {
      WithErrorFields(logging::Main().WithFields(circle->Fields()), err)
          .Error("Unable to check broken circle");
    }
  }
  logging::Main().WithFields(circle->Fields()).Info("Stop circle device periodical status update");
}

}  // namespace velmor::processors::circles
