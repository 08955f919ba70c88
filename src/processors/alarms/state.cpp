/*
 * Implements the transition for one alarm point. Next visits the input variant with Step, and each
 * of Step's overloads returns either the unchanged state or a changed copy of it. Every time
 * written into the state is first cut to whole microseconds.
 */
#include "processors/alarms/state.h"

namespace velmor::processors::alarms {
namespace {

using types::AlarmState;

struct Step {
  const AlarmState& s;

  AlarmState operator()(const Activate& in) const {
    // A repeated activation keeps the first activation time and any acknowledgement already given.
    if (s.Active) return s;
    AlarmState next = s;
    next.Active = true;
    next.ActivatedAt = ToMicroseconds(in.at);
    // A new activation drops the last clear time and any acknowledgement, so the alarm has to be
    // acknowledged again.
    next.ClearedAt = {};
    next.Acknowledged = false;
    next.AcknowledgedAt = {};
    next.AcknowledgedBy.clear();
    next.Comment.clear();
    return next;
  }

  AlarmState operator()(const Clear& in) const {
    if (!s.Active) return s;
    AlarmState next = s;
    next.Active = false;
    next.ClearedAt = ToMicroseconds(in.at);
    return next;
  }

  AlarmState operator()(const Acknowledge& in) const {
    // Also applies to an alarm that has already cleared. An alarm activated at 10:00:05 is left
    // unacknowledged by an up_to of 10:00:03.
    if (s.Acknowledged || s.ActivatedAt > ToMicroseconds(in.up_to)) return s;
    AlarmState next = s;
    next.Acknowledged = true;
    next.AcknowledgedAt = ToMicroseconds(in.at);
    next.AcknowledgedBy = in.user;
    next.Comment = in.comment;
    return next;
  }

  // Always applies, and replaces any shelf already in place.
  AlarmState operator()(const Shelve& in) const {
    AlarmState next = s;
    next.ShelvedUntil = ToMicroseconds(in.until);
    next.ShelveReason = in.reason;
    next.ShelvedBy = in.user;
    return next;
  }

  AlarmState operator()(const Unshelve&) const { return Unshelved(); }

  AlarmState operator()(const Expire& in) const {
    // The state is left as is when there is no shelf, or when Shelved still reports the shelf as
    // running at now.
    if (s.ShelvedUntil.IsZero() || s.Shelved(in.now)) return s;
    return Unshelved();
  }

  AlarmState Unshelved() const {
    AlarmState next = s;
    next.ShelvedUntil = {};
    next.ShelveReason.clear();
    next.ShelvedBy.clear();
    return next;
  }
};

}  // namespace

util::Time ToMicroseconds(const util::Time& t) {
  // A zero time is returned as it is, so an unset time stays IsZero. Otherwise the time is floored
  // and its offset kept, so 12.3456789 s becomes 12.345678 s.
  if (t.IsZero()) return t;
  return util::Time(std::chrono::floor<std::chrono::microseconds>(t.Point()), t.OffsetSeconds());
}

types::AlarmState Next(const types::AlarmState& state, const Input& input) {
  return std::visit(Step{state}, input);
}

}  // namespace velmor::processors::alarms
