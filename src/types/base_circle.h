#pragma once
// The configured part of a circle.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "converter/port.h"
#include "util/json_writer.h"
#include "verrors/verrors.h"

namespace velmor::types {

struct BaseCircle {
  std::string ID;    // chosen by the operator; key in the scheme
  std::string Type;  // converter kind: "com-port", "tcp-client", "tcp-server", "udp"
  std::string Description;
  std::string Tag;
  // Converter ports 1 and 2; each may be absent.
  std::array<std::optional<converter::CirclePort>, 2> Ports;
  std::uint8_t MaxDevicesCount = 0;

  // Writes the members id, type, description, tag (when not empty), ports
  // (absent ports as null) and max_devices_count. The ports of a "com-port"
  // circle carry serial settings whose Address and Timeout are the port's
  // addr and timeout, as the link opens them.
  void WriteMembers(util::JsonWriter& w) const;
  // Reads the same members; a `ports` list fills ports 1 and 2 in order,
  // null or a missing element leaving a port absent;
  // elements beyond the second are ignored.
  verrors::Error ReadJSON(const util::Json& object);

  friend bool operator==(const BaseCircle&, const BaseCircle&) = default;
};

}  // namespace velmor::types
