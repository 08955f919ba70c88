#pragma once
// The stored operator data of one circle or device.
#include <string>
#include <string_view>

#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::types {

// DeviceType values.
inline constexpr std::string_view kDeviceInfoCircle = "circle";
inline constexpr std::string_view kDeviceInfoDevice = "device";
inline constexpr std::string_view kDeviceInfoPort = "port";  // only named by the API, never stored

struct DeviceInfo {
  std::string ID;          // circle ID, or device ID ("%s.%d")
  std::string DeviceType;  // "circle" or "device"
  std::string Tag;
  std::string Description;
  bool Enabled = false;

  // device_id, device_type, tag, description, enabled.
  util::Json JSON() const;
  static verrors::Result<DeviceInfo> FromJSON(const util::Json& j);
  // `device_info_id`, `device_info_type`.
  verrors::Fields Fields() const;
  verrors::Fields LogFields() const { return Fields(); }

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace velmor::types
