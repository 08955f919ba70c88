#include <algorithm>
#include <thread>

#include "logging/registry.h"
#include "processors/scheme/scheme.h"

namespace velmor::processors::scheme {

util::Duration StopWait(const types::Circle& circle) {
  const auto ports = circle.Ports();
  if (!ports[0]) return {};
  const auto devices = static_cast<util::Duration::rep>(circle.GetDevices().size());
  return std::min<util::Duration>(ports[0]->Timeout * (devices + 1), kMaxStopWait);
}

// Every circle is stopped first and the waits overlap: one after another
// they would add up to minutes on a large scheme and outlive the service
// manager's stop time-out.
void StopScheme() {
  const auto live = Get();
  if (!live) return;
  util::Duration wait{};
  for (const auto& [id, circle] : live->GetCircles()) {
    circle->Disable();
    circle->SetActive(false);
    wait = std::max(wait, StopWait(*circle));
  }
  wait = std::clamp(wait, util::Duration::zero(), kMaxStopWait);
  logging::Main()
      .WithField("duration", util::FormatDuration(wait))
      .Debug("Wait for the circles to stop");
  std::this_thread::sleep_for(wait);
  Finalize();
}

}  // namespace velmor::processors::scheme
