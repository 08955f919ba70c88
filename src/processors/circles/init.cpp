#include <chrono>

#include "converter/session.h"
#include "converter/transports.h"
#include "events/events.h"
#include "logging/registry.h"
#include "processors/alarms/alarms.h"
#include "processors/circles/circles.h"
#include "processors/circles/fallback/fallback.h"
#include "processors/devices/error_fields.h"
#include "recovery/recovery.h"
#include "types/alarm.h"
#include "types/event.h"
#include "types/model/data_model.h"

namespace velmor::processors::circles {
namespace {

constexpr std::uint8_t kFirstAddr = 1;
constexpr std::uint8_t kLastAddr = 254;

using Worker = void (*)(const std::shared_ptr<types::Circle>&);

void Start(const char* name, const std::shared_ptr<types::Circle>& circle, Worker worker) {
  recovery::Go(recovery::Guard::kRestart, std::string(name) + " " + circle->ID(),
               [circle, worker] { worker(circle); });
}

void RestartListener(const std::shared_ptr<types::Circle>& circle) {
  const auto queue = circle->NeedRestart();
  while (const auto request = queue->Receive()) {
    // The port failures of one lost link come in several reports; those
    // still waiting when its replacement is in place are about the old link.
    if (request->link.lock() != circle->GetConnection()) continue;
    fallback::Reconnect(circle, fallback::Cause::kLinkLost);
  }
}

void UpdateListener(const std::shared_ptr<types::Circle>& circle) {
  const auto queue = circle->NeedUpdate();
  while (queue->Receive()) AsyncUpdate(circle, kFirstAddr, kLastAddr);
}

// A circle that found nothing yet is looked at again too (devices powered
// later, a garbled first answer); one that is reconnecting is not.
void PeriodicalUpdater(const std::shared_ptr<types::Circle>& circle) {
  for (;;) {
    const auto period = circle->UpdatePeriod();
    if (period <= util::Duration::zero() || circle->WaitClosed(period)) break;
    if (circle->IsBroken() || !circle->IsEnabled() || circle->IsReconnectInProgress()) continue;
    const auto log = logging::Main().WithFields(circle->Fields());
    const auto err = Update(circle, kFirstAddr, kLastAddr, Pass::kPeriodic);
    if (err && err.String().ends_with(kPassRunning)) {
      log.Debug("Periodic pass skipped: a discovery pass is running");
    } else if (err) {
      WithErrorFields(log, err).Error("Unable to update circle");
      fallback::Reconnect(circle);
      detail::Publish(types::kEventDeviceMissing, circle, nullptr, "Unable to update circle");
    } else {
      log.Debug("Circle updated successful");
    }
  }
  logging::Main().WithFields(circle->Fields()).Info("Stop circle periodical update");
}

}  // namespace

void detail::Publish(std::string_view type, const std::shared_ptr<types::Circle>& circle,
                     const std::shared_ptr<types::Device>& device, std::string message) {
  events::PublishInBackground(
      types::NewEvent(types::EventType(type), circle, device, nullptr, std::move(message)));
}

verrors::Error Init(const std::shared_ptr<types::Circle>& circle) {
  const auto ports = circle->Ports();
  auto made = converter::NewCircle(circle->Type(), ports[0].value_or(converter::CirclePort{}),
                                   ports[1].value_or(converter::CirclePort{}));
  if (!made) {
    return verrors::VelmorError::New(circle->Fields())
        .Type(verrors::kUnknownDevice)
        .Messagef("unknown converter type (%s)", circle->Type());
  }
  const auto link = *made;
  link->SetID(circle->ID());
  circle->SetConnection(link);
  if (circle->RestoreBrokenPeriod() == util::Duration::zero()) {
    circle->SetRestoreBrokenPeriod(fallback::kDefaultRestoreBrokenPeriod);
  }
  circle->MakeRequestQueues();
  Start("restart", circle, RestartListener);
  Start("update", circle, UpdateListener);
  Start("status", circle, detail::UpdateStatusListener);

  circle->ResetDevices();
  if (circle->UpdatePeriod() != util::Duration::zero())
    Start("periodic", circle, PeriodicalUpdater);
  if (circle->StatusUpdatePeriod() != util::Duration::zero()) {
    Start("pstatus", circle, detail::PeriodicalStatusUpdater);
  }

  if (auto err = link->Connect()) {
    return verrors::VelmorError::New(circle->Fields())
        .Messagef("unable to connect: %s", err.String());
  }
  // A converter that dials the service ("tcp-client") and has not done so is
  // away like one that refuses a connection: the caller's reconnect loop
  // reports the lost link and waits for it.
  if (!link->AwaitConverter(converter::BaseCircle::kConverterDialWait)) {
    return verrors::VelmorError::New(circle->Fields())
        .Type(verrors::kCircleConnectionNil)
        .Message("unable to connect: converter not connected");
  }
  const auto log = logging::Main().WithFields(circle->Fields());
  log.Debug("Circle connected successful");

  if (link->ConnectionIsCircle()) {
    auto err = link->CheckBrokenCircle();
    // One lost frame is not a cut ring: a cut fails twice in a row.
    if (IsErrorType(err, verrors::kNoReply)) err = link->CheckBrokenCircle();
    if (!err) {
      // A whole ring publishes no change, so a cut listed from before the
      // start that was mended meanwhile clears here.
      if (auto* alarms = processors::alarms::Get()) {
        const types::AlarmPoint broken{.CircleID = circle->ID(),
                                       .Kind = std::string(types::kEventCircleBroken)};
        alarms->ClearAtFirstPoll({&broken, 1}, util::Time::Now());
      }
    } else if (IsErrorType(err, verrors::kNoReply)) {
      fallback::CircleBroken(circle);
    } else {
      WithErrorFields(log, err).Error("Unable to check broken circle");
    }
  }

  auto* model = types::model::Get();
  const verrors::Error err =
      model ? model->GetCircle(*circle) : verrors::Error::Plain("no data model");
  if (err) {
    return verrors::VelmorError::New(circle->Fields())
        .Messagef("unable to get connection info from database: %s", err.String());
  }
  return {};
}

void Start(const std::shared_ptr<types::Circle>& circle) {
  recovery::Go(recovery::Guard::kRestart, "start " + circle->ID(), [circle] {
    const auto log = [&] { return logging::Main().WithFields(circle->Fields()); };
    log().Debug("Start initialize circle");
    if (auto err = Init(circle)) {
      WithErrorFields(log(), err).Error("Unable to initialize circle");
      circle->SetStatus(
          types::CircleStatus::Format(types::kStatusUnableToConnect, "%s", err.String()));
      fallback::Reconnect(circle, fallback::Cause::kLinkLost);
      if (circle->IsClosed() || !circle->GetConnection()) return;
    }
    AsyncUpdate(circle, kFirstAddr, kLastAddr, Pass::kStart);
  });
}

}  // namespace velmor::processors::circles
