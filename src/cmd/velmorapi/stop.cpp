#include "cmd/velmorapi/stop.h"

#include "api/server.h"
#include "events/events.h"
#include "processors/alarms/alarms.h"
#include "processors/scheme/scheme.h"

namespace velmor::cmd {

std::chrono::seconds StopBound() {
  return api::ServerLimits{}.stop_timeout +
         std::chrono::ceil<std::chrono::seconds>(processors::scheme::kMaxStopWait) + kEventDrain +
         kAlarmFlush;
}

void StopSchemeAndEvents() {
  processors::scheme::StopScheme();
  // The circles publish nothing more: what is on its way can still be stored.
  (void)events::Drain(kEventDrain);
  // The alarm state those events changed, and the operators' last actions.
  if (auto* alarms = processors::alarms::Get()) (void)alarms->Flush(kAlarmFlush);
}

}  // namespace velmor::cmd
