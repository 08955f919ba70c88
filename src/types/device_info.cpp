/*
 * Converts one operator record to and from a JSON object with five named keys, and gives its two
 * log fields.
 */
#include "types/device_info.h"

#include "types/json_fields.h"

namespace velmor::types {

util::Json DeviceInfo::JSON() const {
  util::Json j = util::Json::object();
  j["device_id"] = ID;
  j["device_type"] = DeviceType;
  j["tag"] = Tag;
  j["description"] = Description;
  j["enabled"] = Enabled;
  return j;
}

verrors::Result<DeviceInfo> DeviceInfo::FromJSON(const util::Json& j) {
  DeviceInfo info;
  // The object check and all five reads are done before the loop, as the list is built. The loop
  // then returns the first error in list order.
  for (auto err :
       {detail::ExpectObject(j, "DeviceInfo"), detail::Read(j, "device_id", info.ID),
        detail::Read(j, "device_type", info.DeviceType), detail::Read(j, "tag", info.Tag),
        detail::Read(j, "description", info.Description),
        detail::Read(j, "enabled", info.Enabled)}) {
    if (err) return std::unexpected(err);
  }
  return info;
}

verrors::Fields DeviceInfo::Fields() const {
  return {{"device_info_id", ID}, {"device_info_type", DeviceType}};
}

}  // namespace velmor::types
