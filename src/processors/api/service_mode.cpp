/*
 * Enables or disables one circle or one device by ID, stores the new state in the data model and
 * publishes an activate/deactivate event. ServiceMode picks CircleMode or DeviceMode by `type`.
 * Each of them looks the target up in the scheme, switches it, stores it and publishes the event
 * last, so any earlier error returns before anything is published. Disabling a circle also
 * disables and stores every device it holds, while enabling a circle leaves its devices as they
 * were.
 */
#include "processors/api/service_mode.h"

#include "events/events.h"
#include "processors/api/circle_lookup.h"
#include "types/event.h"

namespace velmor::processors::api {
namespace {

// The event detail is the action, a space and the kind, for example "disable circle" or "enable
// device".
void PublishSwitch(std::string_view action, std::string_view what,
                   const std::shared_ptr<types::Circle>& circle,
                   const std::shared_ptr<types::Device>& device) {
  events::Publish(types::NewEvent(types::kEventActivateDeactivate, circle, device, nullptr,
                                  std::string(action) + " " + std::string(what)));
}

verrors::Error CircleMode(types::model::DataModel& model, const types::DevicesScheme* scheme,
                          std::string_view action, std::string_view id) {
  // A failed lookup is returned as it is, before the circle's state is touched.
  auto circle = GetCircle(scheme, id);
  if (!circle) return circle.error();
  // Any action other than exactly "enable" takes the disable branch.
  const bool enable = action == "enable";
  if (enable) {
    // Enable can refuse; its error is returned before anything is stored or published.
    if (auto err = (*circle)->Enable()) return err;
  } else {
    (*circle)->Disable();
  }
  // The circle is stored before its devices. If storing a device fails, the loop stops: the circle
  // is stored as disabled, devices already handled stay stored, and no event is published.
  if (auto err = model.SetCircleEnabled(**circle)) return err;
  if (!enable) {
    for (const auto& [addr, device] : (*circle)->GetDevices()) {
      device->Disable();
      if (auto err = model.PutDevice(*device)) return err;
    }
  }
  PublishSwitch(action, "circle", *circle, nullptr);
  return {};
}

verrors::Error DeviceMode(types::model::DataModel& model, const types::DevicesScheme* scheme,
                          std::string_view action, std::string_view id) {
  auto device = GetDevice(scheme, id);
  if (!device) return device.error();
  if (action == "enable") {
    if (auto err = (*device)->Enable()) return err;
  } else {
    (*device)->Disable();
  }
  if (auto err = model.PutDevice(**device)) return err;
  // The device's own circle goes into the event, so readers can tell which circle the device
  // belongs to.
  PublishSwitch(action, "device", (*device)->GetCircle(), *device);
  return {};
}

}  // namespace

verrors::Error ServiceMode(types::model::DataModel& model, const types::DevicesScheme* scheme,
                           std::string_view action, std::string_view type, std::string_view id) {
  if (type == "circle") return CircleMode(model, scheme, action, id);
  if (type == "device") return DeviceMode(model, scheme, action, id);
  // An unknown type changes nothing and returns an empty error, which callers read as success.
  return {};
}

}  // namespace velmor::processors::api
