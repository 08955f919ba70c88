#pragma once
// One action of an operator, as the journal keeps it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types::auth {
struct User;  // types/auth/user.h
}

namespace velmor::types {

// The action texts the API writes.
inline constexpr std::string_view kActionUserLogin = "user login";
inline constexpr std::string_view kActionUserCreateOrUpdate = "user create or update";
inline constexpr std::string_view kActionGroupCreateOrUpdate = "group create or update";
inline constexpr std::string_view kActionGroupDelete = "group delete";
inline constexpr std::string_view kActionCircleCreateOrUpdate = "circle create or update";
inline constexpr std::string_view kActionCircleDelete = "circle delete";
inline constexpr std::string_view kActionFindCircleDevicesManual = "find circle devices manual";
inline constexpr std::string_view kActionSetDeviceInfo = "set device info";
inline constexpr std::string_view kActionRunCommandPrefix = "run command: ";  // + the command name
inline constexpr std::string_view kActionSetOptions = "set options";
inline constexpr std::string_view kActionClearEvents = "clear events";
inline constexpr std::string_view kActionSetDateAndTime = "set date and time";
inline constexpr std::string_view kActionBackup = "backup";
inline constexpr std::string_view kActionRestore = "restore";
inline constexpr std::string_view kActionFirmwareUpdate = "firmware update";
// Alarm handling; an expiry is journaled for the user who shelved the point.
inline constexpr std::string_view kActionAlarmAcknowledge = "alarm acknowledge";
inline constexpr std::string_view kActionAlarmShelve = "alarm shelve";
inline constexpr std::string_view kActionAlarmUnshelve = "alarm unshelve";
inline constexpr std::string_view kActionAlarmShelveExpired = "alarm shelve expired";
// Service mode writes its action and kind joined by a blank ("enable circle", ...).

struct UsersLogEntry {
  std::shared_ptr<const auth::User> User;  // the acting user; may be absent; not written
  util::Time Timestamp;
  std::string CircleID;       // empty when none
  std::uint8_t DeviceID = 0;  // 0 when none
  std::uint8_t PortID = 0;    // 0 when none
  std::string Action;
  std::vector<std::uint8_t> Details;  // request body or other detail
  std::string UserName;               // filled from User when stored

  // timestamp, circle_id, device_id, port_id, action, details (Base64, null
  // when empty), user.
  util::Json JSON() const;
  static verrors::Result<UsersLogEntry> FromJSON(const util::Json& j);

  // `log_timestamp`, `log_action`, `log_port_id`; `log_user` with a user;
  // `log_circle_id` when not empty; `log_device_id` when not 0.
  // A template only so that this header needs no more than the declaration
  // of auth::User: the caller includes "types/auth/user.h".
  template <typename U = auth::User>
  verrors::Fields Fields() const {
    verrors::Fields f = BaseFields();
    if (User) f["log_user"] = static_cast<const U*>(User.get())->Name;
    return f;
  }

 private:
  verrors::Fields BaseFields() const;
};

}  // namespace velmor::types
