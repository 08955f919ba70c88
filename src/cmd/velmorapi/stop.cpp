#include "cmd/velmorapi/stop.h"

#include "api/server.h"
#include "events/events.h"
#include "processors/scheme/scheme.h"

namespace velmor::cmd {

std::chrono::seconds StopBound() {
  return api::ServerLimits{}.stop_timeout +
         std::chrono::ceil<std::chrono::seconds>(processors::scheme::kMaxStopWait) + kEventDrain;
}

void StopSchemeAndEvents() {
  processors::scheme::StopScheme();
  // The circles publish nothing more: what is on its way can still be stored.
  (void)events::Drain(kEventDrain);
}

}  // namespace velmor::cmd
