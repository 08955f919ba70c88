/*
 * Turns a journal entry into log fields and into JSON and back, with the detail helpers doing the
 * time, Base64 and field-reading work.
 */
#include "types/users_log_entry.h"

#include "types/json_fields.h"

namespace velmor::types {

verrors::Fields UsersLogEntry::BaseFields() const {
  verrors::Fields f;
  f["log_timestamp"] = detail::TimeJSON(Timestamp);
  f["log_action"] = Action;
  f["log_port_id"] = PortID;
  if (!CircleID.empty()) f["log_circle_id"] = CircleID;
  // A zero device or an empty circle means none, so these keys are left out; the port id is always
  // written, even when it is 0.
  if (DeviceID != 0) f["log_device_id"] = DeviceID;
  return f;
}

util::Json UsersLogEntry::JSON() const {
  util::Json j = util::Json::object();
  j["timestamp"] = detail::TimeJSON(Timestamp);
  j["circle_id"] = CircleID;
  j["device_id"] = DeviceID;
  j["port_id"] = PortID;
  j["action"] = Action;
  j["details"] = Details.empty() ? util::Json(nullptr) : util::Json(detail::Base64Encode(Details));
  j["user"] = UserName;
  return j;
}

verrors::Result<UsersLogEntry> UsersLogEntry::FromJSON(const util::Json& j) {
  UsersLogEntry e;
  // Every read runs before the loop starts, so all fields are attempted and the first failure in
  // the listed order is returned.
  for (auto err :
       {detail::ExpectObject(j, "UsersLogEntry"), detail::Read(j, "timestamp", e.Timestamp),
        detail::Read(j, "circle_id", e.CircleID), detail::Read(j, "device_id", e.DeviceID),
        detail::Read(j, "port_id", e.PortID), detail::Read(j, "action", e.Action),
        detail::Read(j, "details", e.Details), detail::Read(j, "user", e.UserName)}) {
    if (err) return std::unexpected(err);
  }
  return e;
}

}  // namespace velmor::types
