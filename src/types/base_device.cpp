/*
 * Moves presence state between found and missing, stamping each change with one clock read, and
 * writes that state as JSON members.
 */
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
  // Lost at t1 and again at t2: MissingAt stays t1 while UpdatedAt moves to t2.
  if (MissingAt.IsZero()) {
    MissingAt = now;
    DeviceMissing = true;
  }
  UpdatedAt = now;
}

void BaseDevice::WriteMembers(util::JsonWriter& w) const {
  w.Key("active").Bool(Active);
  w.Key("founded_at").String(FoundedAt.Format());
  w.Key("missing_at").String(MissingAt.Format());
  w.Key("updated_at").String(UpdatedAt.Format());
  w.Key("enabled").Bool(Enabled);
  w.Key("missing").Bool(DeviceMissing);
}

}  // namespace velmor::types
