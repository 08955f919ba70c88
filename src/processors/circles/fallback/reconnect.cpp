#include <chrono>
#include <utility>

#include "converter/transports.h"
#include "events/events.h"
#include "logging/registry.h"
#include "processors/circles/fallback/fallback.h"
#include "processors/devices/error_fields.h"
#include "types/event.h"

namespace velmor::processors::circles::fallback {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

// Clears ReconnectInProgress however the loop ends.
struct ReconnectFlag {
  types::Circle& circle;
  ~ReconnectFlag() { circle.SetReconnectInProgress(false); }
};

// A new session of the old one's kind over the circle's port records.
verrors::Result<std::shared_ptr<converter::Circle>> NewSession(
    const types::Circle& circle, const std::shared_ptr<converter::Circle>& old) {
  const std::string kind = old ? old->Type() : std::string();
  if (old) {
    const auto ports = circle.Ports();
    auto made = converter::NewCircle(kind, ports[0].value_or(converter::CirclePort{}),
                                     ports[1].value_or(converter::CirclePort{}));
    if (made) return made;
  }
  return std::unexpected(verrors::VelmorError::New(circle.Fields())
                             .Type(verrors::kUnknownDevice)
                             .Messagef("unknown connection type (%s)", kind));
}

void PublishLoss(const std::shared_ptr<types::Circle>& circle) {
  events::PublishInBackground(types::NewEvent(types::kEventDeviceMissing, circle, nullptr, nullptr,
                                              "Unable to update circle"));
  for (const auto& [addr, device] : circle->GetDevices()) {
    if (!device->IsActive()) continue;
    device->Missing();
    events::PublishInBackground(types::NewEvent(types::kEventDeviceMissing, circle, device, nullptr,
                                                "Unable to update device status"));
  }
}

// Until the converter is on the new link (true) or the circle is closed.
bool AwaitConverter(const types::Circle& circle, const converter::Circle& link,
                    const logging::Entry& log) {
  bool told = false;
  while (!link.AwaitConverter(kRetryPause)) {
    if (circle.IsClosed()) return false;
    if (!std::exchange(told, true)) log.Info("Waiting for the converter to connect");
  }
  return !circle.IsClosed();
}

}  // namespace

void Reconnect(const std::shared_ptr<types::Circle>& circle, Cause cause) {
  if (!circle->TryStartReconnect()) return;
  const ReconnectFlag flag{*circle};
  const auto log =
      logging::Main().WithFields(circle->Fields()).WithField("process", "reconnect_circle");

  const auto old = circle->GetConnection();
  if (!old) {
    // Nothing to reconnect (a circle of an unknown kind): its status keeps
    // saying why it never connected.
    log.WithError(NewSession(*circle, old).error()).Error("Unable to reconnect");
    return;
  }
  circle->Missing(false);
  if (cause == Cause::kLinkLost) {
    log.Warn("Circle connection lost");
    PublishLoss(circle);
  }
  old->Close();
  circle->SetStatus(types::kStatusNotConnected);

  while (!circle->IsClosed()) {
    log.Info("Try to reconnect circle");
    auto session = NewSession(*circle, old);
    if (!session) {
      log.WithError(session.error()).Error("Unable to reconnect");
      return;
    }
    const auto& link = *session;
    link->SetDebugMode(old->DebugMode());
    link->SetID(circle->ID());
    if (auto err = link->Connect()) {
      link->Close();
      circle->SetStatus(
          types::CircleStatus::Format(types::kStatusUnableToConnect, "%s", err.String()));
      WithErrorFields(log, err).Error("Unable to connect to circle");
      circle->WaitClosed(kRetryPause);
      continue;
    }
    // A "tcp-client" link connects by listening: the converter is back only
    // once it has dialled in, and until then the circle stays lost.
    if (!AwaitConverter(*circle, *link, log)) {
      link->Close();
      return;
    }
    circle->SetConnection(link);
    // Close() closes whatever link it finds; a circle closed before the new
    // link was stored is seen here instead.
    if (circle->IsClosed()) {
      link->Close();
      return;
    }
    circle->Found();
    circle->SetActualStatus();
    log.Info("Circle reconnected successful");
    events::PublishInBackground(types::NewEvent(types::kEventNormalState, circle, nullptr, nullptr,
                                                std::string(types::kNormalCircleReconnected)));
    return;
  }
}

}  // namespace velmor::processors::circles::fallback
