/*
 * Resolves the IDs that requests carry to live objects. GetCircle looks the circle up in the
 * scheme. GetDevice splits a full ID with SplitID, reuses GetCircle for the circle part and then
 * asks that circle for the device. A missing scheme, circle or device each comes back as a
 * device-not-found error.
 */
#include "processors/api/circle_lookup.h"

#include "processors/api/split_id.h"

namespace velmor::processors::api {
namespace {

// This is the common base for every miss, so all three kinds of absence share kDeviceNotFound and
// differ only in their message.
verrors::VelmorError NotFound() {
  return verrors::VelmorError::New().Type(verrors::kDeviceNotFound);
}

}  // namespace

verrors::Result<std::shared_ptr<types::Circle>> GetCircle(const types::DevicesScheme* scheme,
                                                          std::string_view circle_id) {
  if (!scheme) return std::unexpected(NotFound().Messagef("scheme not found"));
  auto circle = scheme->GetCircle(std::string(circle_id));
  if (!circle)
    return std::unexpected(NotFound().Messagef("circle with ID='%s' not found", circle_id));
  return circle;
}

verrors::Result<std::shared_ptr<types::Device>> GetDevice(const types::DevicesScheme* scheme,
                                                          std::string_view full_id) {
  auto split = SplitID(full_id);
  // A malformed full ID returns SplitID's own error unchanged, before the scheme is consulted.
  if (!split) return std::unexpected(split.error());
  auto circle = GetCircle(scheme, split->circle_id);
  if (!circle) return std::unexpected(circle.error());
  auto device = (*circle)->GetDevice(split->device_id);
  if (!device) {
    return std::unexpected(
        NotFound().Messagef("device with ID='%d' not found in circle with ID='%s'",
                            split->device_id, split->circle_id));
  }
  return device;
}

}  // namespace velmor::processors::api
