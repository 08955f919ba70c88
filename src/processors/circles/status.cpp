// Status polls: the poll of a circle, its watchdog, and the two workers that
// run polls (periodically, and on request).
#include <algorithm>
#include <chrono>
#include <vector>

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

// A device gone missing is asked again after this many periods, doubling
// with each failed try up to the cap, so silent devices leave the line to
// the present ones.
constexpr int kMaxProbeBackoffPeriods = 8;

util::Duration ProbeBackoff(util::Duration period, int fails) {
  const int periods = 1 << std::clamp(fails - 1, 0, 3);
  return period * std::min(periods, kMaxProbeBackoffPeriods);
}

enum class Outcome { kAnswered, kFailed, kLineBusy, kNoLink };

Outcome PollDevice(const std::shared_ptr<types::Circle>& circle,
                   const std::shared_ptr<types::Device>& device) {
  const auto log = [&] {
    return logging::Main().WithFields(circle->Fields()).WithFields(device->Fields());
  };
  if (Debug()) log().Debug("Start update device status");
  if (auto err = devices::UpdateStatus(device)) {
    if (IsErrorType(err, verrors::kCircleConnectionNil)) return Outcome::kNoLink;
    if (IsErrorType(err, verrors::kSendTimeout)) {
      // The command never reached the line: nothing is known of the device.
      if (Debug()) WithErrorFields(log(), err).Debug("Status request not sent in time");
      return Outcome::kLineBusy;
    }
    device->SetStatusUpdatedAt(util::Time::Now());
    device->SetFailsCount(device->FailsCount() + 1);
    if (IsErrorType(err, verrors::kNoReply) && !device->IsActive()) return Outcome::kFailed;
    WithErrorFields(log(), err).Error("Unable to update device status");
    device->Missing();
    detail::Publish(types::kEventDeviceMissing, circle, device, "Unable to update device status");
    return Outcome::kFailed;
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
  return Outcome::kAnswered;
}

// The missing device most overdue for another try, if any is due.
std::shared_ptr<types::Device> DueProbe(
    const types::Circle& circle, const std::vector<std::shared_ptr<types::Device>>& missing) {
  const auto period = circle.StatusUpdatePeriod();
  const auto now = util::Time::Now();
  std::shared_ptr<types::Device> due;
  util::Time due_since;
  for (const auto& device : missing) {
    const auto last = device->StatusUpdatedAt();
    // Half a period of slack, so a try is not put off by a round's jitter.
    const auto next = last.Add(ProbeBackoff(period, device->FailsCount()) - period / 2);
    if (now < next) continue;
    if (!due || last < due_since) {
      due = device;
      due_since = last;
    }
  }
  return due;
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
  // The present devices first, in rising address order; then at most one
  // missing device that is due, so a silent device costs a round one port
  // time-out at most and never delays the answering devices' polls.
  std::vector<std::shared_ptr<types::Device>> missing;
  for (const auto& [addr, device] : devices) {
    if (circle->GetDevice(addr) != device) continue;  // removed meanwhile
    if (!device->IsEnabled()) {
      if (Debug()) {
        log().WithFields(device->Fields()).Debug("Skip status update for not enabled device");
      }
      continue;
    }
    if (!device->IsActive()) {
      missing.push_back(device);
      continue;
    }
    if (PollDevice(circle, device) == Outcome::kNoLink) return;  // the status stays as it was
  }
  if (const auto probe = DueProbe(*circle, missing); probe && circle->GetDevice(probe->Addr())) {
    if (PollDevice(circle, probe) == Outcome::kNoLink) return;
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

namespace {

// The ring check after a round. It runs only on a quiet line (nothing queued
// behind it, so its answer cannot be late), and the ring counts as cut only
// when two checks in a row found no reply: one lost frame is not a cut.
class RingWatch {
 public:
  void AfterRound(const std::shared_ptr<types::Circle>& circle) {
    // A discovery pass leaves the line to the rounds, so the check runs
    // during one too.
    if (circle->IsBroken()) {
      failed_ = 0;
      return;
    }
    const auto link = circle->GetConnection();
    if (!link || link->Backlog() > 0) return;
    const auto err = link->CheckBrokenCircle();
    if (!err || IsErrorType(err, verrors::kNotCircle) ||
        IsErrorType(err, verrors::kCircleConnectionNil)) {
      failed_ = 0;
      return;
    }
    if (IsErrorType(err, verrors::kSendTimeout)) return;  // line busy: says nothing
    if (!IsErrorType(err, verrors::kNoReply)) {
      WithErrorFields(logging::Main().WithFields(circle->Fields()), err)
          .Error("Unable to check broken circle");
      return;
    }
    if (++failed_ < kFailuresToBreak) {
      logging::Main().WithFields(circle->Fields()).Warn("Ring check got no reply, checking again");
      return;
    }
    failed_ = 0;
    fallback::CircleBroken(circle);
  }

 private:
  static constexpr int kFailuresToBreak = 2;
  int failed_ = 0;
};

}  // namespace

void detail::PeriodicalStatusUpdater(const std::shared_ptr<types::Circle>& circle) {
  // Polls keep their period: each wait counts from the start of the last
  // round, so the poll and the ring check do not stretch it. A round longer
  // than the period is followed at once, without catching up the rounds missed.
  auto round = std::chrono::steady_clock::now();
  RingWatch ring;
  for (;;) {
    const auto period = circle->StatusUpdatePeriod();
    if (period <= util::Duration::zero()) break;
    round = std::max(round + period, std::chrono::steady_clock::now());
    if (circle->WaitClosed(round - std::chrono::steady_clock::now())) break;
    if (!circle->IsActive() || !circle->IsEnabled() || circle->IsReconnectInProgress()) continue;
    const auto started = std::chrono::steady_clock::now();
    circle->Line().RoundBegins();
    if (!PollStatusWithWatchdog(circle)) {
      logging::Main()
          .WithFields(circle->Fields())
          .WithField("duration", util::FormatDuration(std::chrono::steady_clock::now() - started))
          .Warn("Stop status update by timeout");
    }
    ring.AfterRound(circle);
    circle->Line().RoundEnds(std::max(round + period, std::chrono::steady_clock::now()));
  }
  logging::Main().WithFields(circle->Fields()).Info("Stop circle device periodical status update");
}

}  // namespace velmor::processors::circles
