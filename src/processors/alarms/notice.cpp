/*
 * Renders one alarm notice three ways: a system-log message, log fields that carry only the count
 * of alarms, and the live-stream JSON, where each alarm is shown as it stands at the notice's own
 * time.
 */
#include "processors/alarms/notice.h"

namespace velmor::processors::alarms {

std::string Notice::EventMessage() const { return "Alarms " + action_; }

verrors::Fields Notice::Fields() const {
  verrors::Fields f;
  f["alarm_action"] = action_;
  if (!user_.empty()) f["user"] = user_;
  f["alarms"] = alarms_.size();
  return f;
}

util::Json Notice::JSON() const {
  util::Json j = util::Json::object();
  j["kind"] = kNoticeKind;
  j["action"] = action_;
  j["time"] = time_.Format();
  j["user"] = user_;
  util::Json list = util::Json::array();
  for (const auto& a : alarms_) list.push_back(a.JSON(time_));
  j["alarms"] = std::move(list);
  return j;
}

}  // namespace velmor::processors::alarms
