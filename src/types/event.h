#pragma once
// A change on a circle, device or port.
//
// A live event references the records it is about; the device texts and the
// numbers are filled from them when the event is stored or put on the bus
// (FillFromReferences), and an event read back from history carries only
// those texts and numbers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "types/events.h"
#include "util/time.h"

namespace velmor::types {

class Circle;
class Device;
class Port;

class Event final : public Events {
 public:
  std::int64_t ID = 0;  // database row id; 0 for a live event
  util::Time Time;
  types::EventType Type;
  std::shared_ptr<types::Circle> Circle;  // may be absent
  std::shared_ptr<types::Device> Device;  // may be absent
  std::shared_ptr<types::Port> Port;      // may be absent
  std::string Message;
  std::string DeviceType;
  std::string DeviceDescription;
  std::string DeviceTag;
  std::string CircleID;
  std::uint8_t DeviceID = 0;  // device address
  std::uint8_t PortID = 0;

  std::string EventMessage() const override { return Message; }
  types::EventType EventType() const override { return Type; }
  // `type`; `circle_id`; `device_id` with a device; `port_id` with a port.
  verrors::Fields Fields() const override;
  // id, time, type, message, device_type, device_description, device_tag,
  // circle_id, device_id, port_id.
  util::Json JSON() const override;
  static verrors::Result<Event> FromJSON(const util::Json& j);

  // Copies CircleID, PortID, DeviceID and the device texts from the
  // referenced records, each when present.
  void FillFromReferences();
  // Replaces Type, Message and DeviceType by their translations (`translate`
  // gives a text in the wanted language, or the text itself when unknown).
  void Translate(const std::function<std::string(const std::string&)>& translate);
};

// A new live event made now. CircleID, DeviceID and PortID come from the
// references that are given; the device texts stay empty.
std::shared_ptr<Event> NewEvent(types::EventType type, std::shared_ptr<types::Circle> circle,
                                std::shared_ptr<types::Device> device,
                                std::shared_ptr<types::Port> port, std::string message);

}  // namespace velmor::types
