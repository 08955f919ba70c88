#pragma once
// The alarm state machine of one point: the next state from the current one
// and one input, nothing else. Inputs that do not apply leave the state as it
// is, so a caller tells a change by comparing the two states.
#include <string>
#include <variant>

#include "types/alarm.h"
#include "util/time.h"

namespace velmor::processors::alarms {

// The condition came on; a new activation is unacknowledged again.
struct Activate {
  util::Time at;
};
// The condition went off; the alarm stays listed until acknowledged.
struct Clear {
  util::Time at;
};
// An operator acknowledges the alarm as it was up to `up_to` (the newest
// event the operator was shown): a later activation stays unacknowledged.
struct Acknowledge {
  util::Time at{};
  util::Time up_to{};
  std::string user{};
  std::string comment{};
};
// Holds back the point's unacknowledged alarm until `until`.
struct Shelve {
  util::Time until{};
  std::string reason{};
  std::string user{};
};
struct Unshelve {};
// The clock reached `now`: a shelf that ends by then is taken off.
struct Expire {
  util::Time now;
};

using Input = std::variant<Activate, Clear, Acknowledge, Shelve, Unshelve, Expire>;

// Times are kept to the microsecond, as the database stores them and as a
// history read gives them back, so that a time read back compares equal.
util::Time ToMicroseconds(const util::Time& t);

types::AlarmState Next(const types::AlarmState& state, const Input& input);

}  // namespace velmor::processors::alarms
