/*
 * Holds the process-wide live scheme behind a mutex, and provides its start, stop, JSON export and
 * circle-info update. Init builds a fresh scheme from the data model's circles, starting each one
 * as it is added, and swaps it in only at the end. Get therefore returns either nothing or a fully
 * built scheme. Every other function takes its own pointer through Get, so a later swap does not
 * change the scheme it is working on.
 */
#include "processors/scheme/scheme.h"

#include <chrono>
#include <mutex>

#include "converter/circle.h"
#include "logging/registry.h"
#include "processors/circles/circles.h"
#include "processors/circles/fallback/fallback.h"
#include "processors/devices/error_fields.h"
#include "recovery/recovery.h"
#include "types/model/data_model.h"

namespace velmor::processors::scheme {
namespace {

std::mutex live_mu;  // guards live
// Null until the first successful Init; a failing Init leaves it as it was.
std::shared_ptr<types::DevicesScheme> live;

}  // namespace

verrors::Error Init() {
  const auto started = std::chrono::steady_clock::now();
  logging::Main().Debug("Start scheme initialize");
  auto next = types::DevicesScheme::New();
  auto* model = types::model::Get();
  // This fails before any circle is read or started, and live is left untouched.
  if (!model) return verrors::Error::Plain("no data model");
  auto circles = model->GetCircles();
  if (circles.err) return circles.err;
  for (const auto& circle : circles.value) {
    next->AddCircle(circle);
    // Circles are started while the scheme is still unpublished, so Get cannot reach them until
    // the swap below.
    circles::Start(circle);
  }
  {
    std::lock_guard lock(live_mu);
    // The whole scheme is replaced under the lock; callers still holding the old pointer keep it
    // alive.
    live = next;
  }
  logging::Main()
      .WithField("duration", util::FormatDuration(std::chrono::steady_clock::now() - started))
      .Debug("Scheme initialization complete");
  return {};
}

std::shared_ptr<types::DevicesScheme> Get() {
  std::lock_guard lock(live_mu);
  return live;
}

void Finalize() {
  const auto scheme = Get();
  if (!scheme) return;
  for (const auto& [id, circle] : scheme->GetCircles()) {
    const auto link = circle->GetConnection();
    // Circles that have no connection are skipped and not logged.
    if (!link) continue;
    link->Close();
    logging::Main().WithField("converter_id", id).Debug("Circle connection closed");
  }
}

verrors::Error WriteJSON(bool short_form, bool with_options,
                         const std::function<verrors::Error(std::string_view)>& sink) {
  const auto scheme = Get();
  // Before Init the sink gets the text null, and the sink's own result is returned.
  if (!scheme) return sink("null");
  return scheme->WriteJSONText(sink, {.commands = !short_form, .live_options = with_options});
}

verrors::Error SetDeviceInfo(types::DeviceInfo info) {
  const auto fail = [&](const char* message) {
    return verrors::VelmorError::New(info.Fields()).Type(verrors::kDeviceNotFound).Message(message);
  };
  if (info.DeviceType != types::kDeviceInfoCircle) return fail("unexpected device type");
  const auto scheme = Get();
  const auto circle = scheme ? scheme->GetCircle(info.ID) : nullptr;
  if (!circle) return fail("converter not found");
  circle->SetDescriptionAndTag(info.Description, info.Tag);
  // Enabled is overwritten with the circle's current flag, so storing this info never changes it.
  info.Enabled = circle->IsEnabled();
  auto* model = types::model::Get();
  // By this point the circle's in-memory description and tag are already changed, even if the
  // store fails.
  if (!model) return verrors::Error::Plain("no data model");
  return model->PutDeviceData(info);
}

}  // namespace velmor::processors::scheme
