#include "types/base_circle.h"

#include "types/json_fields.h"

namespace velmor::types {
namespace {

// The port as its link opens it: a serial port is opened at `addr` with
// `timeout` (the link overwrites the settings' own Address and Timeout), so
// the settings in the JSON say the same as the port's members.
converter::CirclePort AsOpened(std::string_view type, converter::CirclePort port) {
  if (type != converter::kComPort) return port;
  if (!port.Config) port.Config.emplace();
  port.Config->Address = port.Addr;
  port.Config->Timeout = port.Timeout;
  return port;
}

}  // namespace

void BaseCircle::WriteMembers(util::JsonWriter& w) const {
  w.Key("id").String(ID);
  w.Key("type").String(Type);
  w.Key("description").String(Description);
  if (!Tag.empty()) w.Key("tag").String(Tag);
  w.Key("ports").BeginArray();
  for (const auto& port : Ports) {
    if (port) {
      w.Value(converter::ToJson(AsOpened(Type, *port)));
    } else {
      w.Null();
    }
  }
  w.EndArray();
  w.Key("max_devices_count").Int(MaxDevicesCount);
}

verrors::Error BaseCircle::ReadJSON(const util::Json& object) {
  for (auto err :
       {detail::Read(object, "id", ID), detail::Read(object, "type", Type),
        detail::Read(object, "description", Description), detail::Read(object, "tag", Tag),
        detail::Read(object, "max_devices_count", MaxDevicesCount)}) {
    if (err) return err;
  }
  const util::Json* ports = detail::Member(object, "ports");
  if (ports == nullptr || ports->is_null()) return {};
  if (!ports->is_array()) return verrors::Error::Plain("json: cannot unmarshal ports: not a list");
  for (std::size_t i = 0; i < Ports.size(); ++i) {
    if (i >= ports->size() || (*ports)[i].is_null()) {
      Ports[i].reset();
      continue;
    }
    auto port = converter::CirclePortFromJson((*ports)[i]);
    if (!port) return port.error();
    Ports[i] = std::move(*port);
  }
  return {};
}

}  // namespace velmor::types
