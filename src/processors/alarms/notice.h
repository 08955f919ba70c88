#pragma once
// The live-stream message of an operator's action on alarms or of a shelf
// that ran out: its own kind beside the events, so that every open page
// updates at once. Nothing stores it; the journal keeps the action.
#include <string>
#include <string_view>
#include <vector>

#include "types/alarm.h"
#include "types/events.h"
#include "util/time.h"

namespace velmor::processors::alarms {

// The `kind` member of the message, which no event has.
inline constexpr std::string_view kNoticeKind = "alarm";
// Its type on the bus: no event type, so the system log writes it at info level.
inline constexpr std::string_view kNoticeType = "alarm action";

// Its `action` member.
inline constexpr std::string_view kNoticeAcknowledged = "acknowledged";
inline constexpr std::string_view kNoticeShelved = "shelved";
inline constexpr std::string_view kNoticeUnshelved = "unshelved";
inline constexpr std::string_view kNoticeShelveExpired = "shelve expired";
inline constexpr std::string_view kNoticeClearedAtFirstPoll = "cleared at first poll";
inline constexpr std::string_view kNoticeClearedRemoved = "cleared: removed from the scheme";

class Notice final : public types::Events {
 public:
  Notice(std::string_view action, std::string user, util::Time time,
         std::vector<types::Alarm> alarms)
      : action_(action), user_(std::move(user)), time_(time), alarms_(std::move(alarms)) {}

  // "Alarms <action>", as the system log shows it.
  std::string EventMessage() const override;
  types::EventType EventType() const override { return kNoticeType; }
  // alarm_action, user (when set), alarms (their count).
  verrors::Fields Fields() const override;
  // kind, action, time, user, alarms (each as GET /v1/alarms lists it, at `time`).
  util::Json JSON() const override;

 private:
  std::string action_;
  std::string user_;
  util::Time time_;
  std::vector<types::Alarm> alarms_;
};

}  // namespace velmor::processors::alarms
