#pragma once
// The bodies of the alarm endpoints, read and checked.
#include <string>

#include "processors/alarms/alarms.h"
#include "types/alarm.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::processors::alarms {

// {"points": [point, ...]} or {"point": point} or {"all": true}, with
// "up_to" (the time of the newest event the page showed) and an optional
// "comment". The user is the caller's, filled by the handler.
verrors::Result<AckRequest> ParseAck(const util::Json& body);

struct ShelveRequest {
  types::AlarmPoint point;
  util::Duration duration{};
  std::string reason;
};
// {"point": point, "duration": nanoseconds, "reason": text}: a duration
// above zero and at most kMaxShelve, and a reason.
verrors::Result<ShelveRequest> ParseShelve(const util::Json& body);

// {"point": point}.
verrors::Result<types::AlarmPoint> ParseUnshelve(const util::Json& body);

}  // namespace velmor::processors::alarms
