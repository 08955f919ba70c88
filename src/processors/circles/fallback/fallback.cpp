/*
 * Handles a cut ring. CircleBroken either switches the circle to split mode or, when
 * SplitModeObstacle names a clash, keeps ring mode marked broken; both paths then start
 * RestoreWatcher on a restarted worker. The watcher waits one restore period and calls DoRestore,
 * repeating until DoRestore returns no error. DoRestore moves the roles back to ring mode,
 * reconnects and checks the ring; on no reply it returns to the previous mode. Role changes set
 * with SetStateFallback reach the converter only through Reconnect.
 */
#include "processors/circles/fallback/fallback.h"

#include "converter/circle.h"
#include "events/events.h"
#include "logging/registry.h"
#include "processors/devices/error_fields.h"
#include "recovery/recovery.h"
#include "types/event.h"

namespace velmor::processors::circles::fallback {
namespace {

constexpr std::string_view kNotStarted = "not started";

void Publish(types::EventType type, const std::shared_ptr<types::Circle>& circle,
             std::string message) {
  events::PublishInBackground(
      types::NewEvent(std::move(type), circle, nullptr, nullptr, std::move(message)));
}

std::string PortNumber(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(colon + 1);
}

// The ring check on the circle's current link.
verrors::Error CheckRing(const types::Circle& circle) {
  const auto link = circle.GetConnection();
  if (!link) {
    return verrors::VelmorError::New(circle.Fields())
        .Type(verrors::kCircleConnectionNil)
        .Message("circle has no link session");
  }
  return link->CheckBrokenCircle();
}

void RestoreWatcher(const std::shared_ptr<types::Circle>& circle) {
  const auto log = [&] { return logging::Main().WithFields(circle->Fields()); };
  log().Info("Started broken circle restore watcher");
  for (;;) {
    auto period = circle->RestoreBrokenPeriod();
    // A zero or negative period would make the loop spin, so it is replaced by the 60-second
    // default.
    if (period <= util::Duration::zero()) period = kDefaultRestoreBrokenPeriod;
    circle->WaitClosed(period);  // a closed circle ends in the restore step
    const auto err = DoRestore(circle);
    // No error means the circle is closed, no longer broken, or restored, so the watcher ends; any
    // other error retries after the next wait.
    if (!err) break;
    if (IsErrorType(err, kNotStarted)) {
      log().Debug("Not started circle restore, skip it");
    } else {
      WithErrorFields(log(), err).Error("Unable to try restore circle");
    }
  }
  log().Info("Broken circle restore watcher stopped");
}

}  // namespace

std::string SplitModeObstacle(const types::Circle& circle) {
  if (circle.Type() != converter::kUDP) return {};
  const auto ports = circle.Ports();
  // A circle with only one port record cannot clash with itself.
  if (!ports[0] || !ports[1]) return {};
  const std::string number = PortNumber(ports[0]->Addr);
  // Only the port numbers are compared, not the hosts, so "a:4001" and "b:4001" still count as a
  // clash.
  if (number != PortNumber(ports[1]->Addr)) return {};
  return util::Sprintf("both converter ports would listen on UDP port %s", number);
}

void CircleBroken(const std::shared_ptr<types::Circle>& circle) {
  if (const std::string obstacle = SplitModeObstacle(*circle); !obstacle.empty()) {
    // Ring mode goes on: the devices before the cut stay polled, and marking
    // the circle broken stops the ring check from reporting this again.
    circle->SetStateFallback(false, true, true);
    circle->SetStatus(
        types::CircleStatus::Format(types::kStatusBroken, "split mode impossible: %s", obstacle));
    logging::Main()
        .WithFields(circle->Fields())
        .WithField("reason", obstacle)
        .Error("Unable to enter split mode");
  } else {
    circle->SetStateFallback(true, false, true);
    Reconnect(circle);
    circle->SetActualStatus();
  }
  recovery::Go(recovery::Guard::kRestart, "restore " + circle->ID(),
               [circle] { RestoreWatcher(circle); });
  logging::Main().WithFields(circle->Fields()).Warn("Circle is broken");
  Publish(types::kEventCircleBroken, circle, "Circle is broken");
}

verrors::Error DoRestore(const std::shared_ptr<types::Circle>& circle) {
  const auto log = [&] { return logging::Main().WithFields(circle->Fields()); };
  if (circle->IsClosed()) {
    log().Debug("Circle is closed");
    return {};
  }
  if (!circle->IsBroken()) {
    log().Debug("Circle is not broken");
    return {};
  }
  const bool active = circle->IsActive();
  const bool enabled = circle->IsEnabled();
  const bool finding = circle->IsFindDevicesProgress();
  // This returns the "not started" error, which the watcher logs only at debug level before it
  // retries.
  if (finding || !enabled || !active) {
    return verrors::VelmorError::New(circle->Fields())
        .Type(kNotStarted)
        .Messagef("Not started yet: active=%t, enabled=%t, find device progress=%t", active,
                  enabled, finding);
  }
  log().Debug("Check broken circle for restore");
  // Without split mode the circle is in ring mode already.
  const bool can_split = SplitModeObstacle(*circle).empty();
  if (can_split) {
    // The roles go back to ring mode and Reconnect applies them before the check, so the check
    // runs over the ring path.
    circle->SetStateFallback(false, false, true);
    Reconnect(circle);
  }
  const auto err = CheckRing(*circle);
  if (!err) {
    circle->SetActive(true);
    circle->SetBroken(false);
    circle->SetActualStatus();
    Publish(types::kEventBrokenCircleRestored, circle, "Broken circle restored");
    log().Warn("Broken circle restored");
    return {};
  }
  if (IsErrorType(err, verrors::kNoReply)) {
    // With no reply, the circle returns to split mode when it can and is reconnected; without
    // split mode only the broken state is set again, because the roles did not change.
    circle->SetStateFallback(can_split, true, true);
    if (can_split) Reconnect(circle);
    log().Info("Circle has broken yet");
    return err;
  }
  // Other errors leave the circle in the mode set above, and the watcher tries again after the
  // next period.
  WithErrorFields(log(), err).Error("Unable to check broken circle");
  return err;
}

}  // namespace velmor::processors::circles::fallback
