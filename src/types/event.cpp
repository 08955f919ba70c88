/*
 * Builds, serializes and parses the history and bus form of an event. NewEvent records the
 * referenced circle, device and port and copies their numbers; FillFromReferences later adds the
 * device texts, so JSON, which writes only the copied fields and never the references, gives full
 * rows only after it. FromJSON fills the same fields from a stored object and leaves the
 * references empty. Fields prefers a live circle reference for log context.
 */
#include "types/event.h"

#include "types/circle.h"
#include "types/device.h"
#include "types/json_fields.h"
#include "types/port.h"

namespace velmor::types {

verrors::Fields Event::Fields() const {
  verrors::Fields f;
  f["type"] = Type.String();
  // A live circle's current ID wins over the copied CircleID, which is all an event read from
  // history has.
  f["circle_id"] = Circle ? Circle->ID() : CircleID;
  if (Device) f["device_id"] = Device->Addr();
  if (Port) f["port_id"] = Port->ID();
  return f;
}

util::Json Event::JSON() const {
  util::Json j = util::Json::object();
  j["id"] = ID;
  j["time"] = detail::TimeJSON(Time);
  j["type"] = Type.String();
  j["message"] = Message;
  j["device_type"] = DeviceType;
  j["device_description"] = DeviceDescription;
  j["device_tag"] = DeviceTag;
  j["circle_id"] = CircleID;
  j["device_id"] = DeviceID;
  j["port_id"] = PortID;
  return j;
}

verrors::Result<Event> Event::FromJSON(const util::Json& j) {
  Event e;
  std::string type;
  for (auto err :
       {detail::ExpectObject(j, "Event"), detail::Read(j, "id", e.ID),
        detail::Read(j, "time", e.Time), detail::Read(j, "type", type),
        detail::Read(j, "message", e.Message), detail::Read(j, "device_type", e.DeviceType),
        detail::Read(j, "device_description", e.DeviceDescription),
        detail::Read(j, "device_tag", e.DeviceTag), detail::Read(j, "circle_id", e.CircleID),
        detail::Read(j, "device_id", e.DeviceID), detail::Read(j, "port_id", e.PortID)}) {
    // Every Read has already run in list order while the list was built; the first error in that
    // order is returned, so a non-object input reports ExpectObject's message.
    if (err) return std::unexpected(err);
  }
  // Type is read into a plain string and converted only after every member was accepted.
  e.Type = std::move(type);
  return e;
}

void Event::FillFromReferences() {
  if (Circle) CircleID = Circle->ID();
  if (Port) PortID = Port->ID();
  if (Device) {
    // Info is called once, and both description and tag come from that one result.
    const auto info = Device->Info();
    DeviceID = Device->Addr();
    DeviceType = Device->Type();
    DeviceDescription = info.Description;
    DeviceTag = info.Tag;
  }
}

void Event::Translate(const std::function<std::string(const std::string&)>& translate) {
  Type = translate(Type.String());
  Message = translate(Message);
  DeviceType = translate(DeviceType);
}

std::shared_ptr<Event> NewEvent(types::EventType type, std::shared_ptr<types::Circle> circle,
                                std::shared_ptr<types::Device> device,
                                std::shared_ptr<types::Port> port, std::string message) {
  auto e = std::make_shared<Event>();
  e->Time = util::Time::Now();
  e->Type = std::move(type);
  e->Message = std::move(message);
  if (circle) e->CircleID = circle->ID();
  // DeviceID is set only when the device has an underlying GetDevice; otherwise it stays 0 though
  // the reference is still kept.
  if (device && device->GetDevice()) e->DeviceID = device->Addr();
  if (port) e->PortID = port->ID();
  // The references are moved only after their IDs were read from them.
  e->Circle = std::move(circle);
  e->Device = std::move(device);
  e->Port = std::move(port);
  return e;
}

}  // namespace velmor::types
