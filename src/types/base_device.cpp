#include "types/base_device.h"

#include "types/json_fields.h"

namespace velmor::types {

void BaseDevice::Found() {
  const auto now = util::Time::Now();
  Active = true;
  FoundedAt = now;
  UpdatedAt = now;
  MissingAt = {};
  DeviceMissing = false;
}

void BaseDevice::Missing() {
  const auto now = util::Time::Now();
  Active = false;
  if (MissingAt.IsZero()) {
    MissingAt = now;
    DeviceMissing = true;
  }
  UpdatedAt = now;
}

void BaseDevice::AppendJSON(util::Json& object) const {
  object["active"] = Active;
  object["founded_at"] = detail::TimeJSON(FoundedAt);
  object["missing_at"] = detail::TimeJSON(MissingAt);
  object["updated_at"] = detail::TimeJSON(UpdatedAt);
  object["enabled"] = Enabled;
  object["missing"] = DeviceMissing;
}

}  // namespace velmor::types
