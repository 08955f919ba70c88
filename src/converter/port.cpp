/*
 * Converts a converter port description to and from JSON. Writing builds the object directly, with
 * any serial settings flattened beside "addr", "timeout" and "type". Reading builds a table of
 * Member entries, each pairing a key with a closure bound by reference to one field. ReadObject
 * walks the JSON object, looks up each key in that table and stops at the first setter that
 * reports a wrong JSON type. Keys it does not find are skipped.
 */
#include "converter/port.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "util/format.h"

namespace velmor::converter {

// Both kNone and any value outside the enumerators reach the default branch.
std::string_view String(PortType type) {
  switch (type) {
    case PortType::kTRX:
      return "TRX";
    case PortType::kRX:
      return "RX";
    case PortType::kTX:
      return "TX";
    default:
      return "none";
  }
}

bool IsWritePort(PortType type) { return type == PortType::kTRX || type == PortType::kTX; }
bool IsReadPort(PortType type) { return type == PortType::kTRX || type == PortType::kRX; }

namespace {

// Durations are written as raw tick counts, the same integers Nanos reads back, so a round trip
// keeps them.
util::Json RS485Json(const serial::RS485Config& c) {
  return util::Json{
      {"Enabled", c.Enabled},
      {"DelayRtsBeforeSend", c.DelayRtsBeforeSend.count()},
      {"DelayRtsAfterSend", c.DelayRtsAfterSend.count()},
      {"RtsHighDuringSend", c.RtsHighDuringSend},
      {"RtsHighAfterSend", c.RtsHighAfterSend},
      {"RxDuringTx", c.RxDuringTx},
  };
}

// Folds only ASCII A–Z; other bytes must match exactly. For example, "baudrate" matches
// "BaudRate", but strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One settable member of an object form: its key and how a value is stored.
struct Member {
  std::string_view key;
  std::function<verrors::Error(const util::Json&)> set;
};

// The member a key names: the exact key first, else the first that matches
// without regard to letter case (members are listed in declaration order).
const Member* Find(std::span<const Member> members, std::string_view key) {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  for (const auto& m : members) {
    if (EqualFold(m.key, key)) return &m;
  }
  return nullptr;
}

// For example, "BaudRate" given as a string yields "json: cannot read string value into field
// BaudRate of type integer".
verrors::Error TypeError(std::string_view key, std::string_view want, const util::Json& got) {
  return verrors::VelmorError::New()
      .Type(verrors::kParseDataError)
      .Messagef("json: cannot read %s value into field %s of type %s", got.type_name(), key, want);
}

// A null value is skipped before lookup, so it neither changes a field nor runs the member's
// setter. On an error, fields set by earlier keys keep their new values.
verrors::Error ReadObject(const util::Json& json, std::span<const Member> members,
                          std::string_view what) {
  if (!json.is_object()) return TypeError(what, "object", json);
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;  // leaves the field as it is
    if (const Member* m = Find(members, key)) {
      if (auto err = m->set(value)) return err;
    }
  }
  return {};
}

// The closure holds `out` by reference, so the Member must not outlive the field it fills.
Member Text(std::string_view key, std::string& out) {
  return {key, [key, &out](const util::Json& v) -> verrors::Error {
            if (!v.is_string()) return TypeError(key, "string", v);
            out = v.get<std::string>();
            return {};
          }};
}

template <typename I>
Member Integer(std::string_view key, I& out) {
  return {key, [key, &out](const util::Json& v) -> verrors::Error {
            if (!v.is_number_integer()) return TypeError(key, "integer", v);
            out = static_cast<I>(v.get<std::int64_t>());
            return {};
          }};
}

// Only JSON integers are accepted, taken as the tick count of util::Duration; floating-point
// numbers give a type error.
Member Nanos(std::string_view key, util::Duration& out) {
  return {key, [key, &out](const util::Json& v) -> verrors::Error {
            if (!v.is_number_integer()) return TypeError(key, "duration", v);
            out = util::Duration(v.get<std::int64_t>());
            return {};
          }};
}

Member Flag(std::string_view key, bool& out) {
  return {key, [key, &out](const util::Json& v) -> verrors::Error {
            if (!v.is_boolean()) return TypeError(key, "bool", v);
            out = v.get<bool>();
            return {};
          }};
}

}  // namespace

// The port type is written as its integer value, and "Config" appears only as its flattened
// fields.
util::Json ToJson(const CirclePort& port) {
  util::Json j{
      {"addr", port.Addr},
      {"timeout", port.Timeout.count()},
      {"type", static_cast<int>(port.Type)},
  };
  if (port.Config) {
    const auto& c = *port.Config;
    j["Address"] = c.Address;
    j["BaudRate"] = c.BaudRate;
    j["DataBits"] = c.DataBits;
    j["StopBits"] = c.StopBits;
    j["Parity"] = c.Parity;
    j["Timeout"] = c.Timeout.count();
    j["RS485"] = RS485Json(c.RS485);
  }
  return j;
}

// Serial settings are gathered in a local configuration and attached only if at least one serial
// key carried a non-null value.
verrors::Result<CirclePort> CirclePortFromJson(const util::Json& json) {
  CirclePort port;
  serial::Config config;
  bool has_config = false;
  int type = 0;
  // Serial members mark the configuration as present before storing.
  auto serial_member = [&](Member m) {
    return Member{m.key, [&has_config, set = std::move(m.set)](const util::Json& v) {
                    has_config = true;
                    return set(v);
                  }};
  };
  // Declared before `members` because the RS485 setter captures this array by reference and reads
  // the nested object through the same lookup.
  const std::array<Member, 6> rs485_members{
      Flag("Enabled", config.RS485.Enabled),
      Nanos("DelayRtsBeforeSend", config.RS485.DelayRtsBeforeSend),
      Nanos("DelayRtsAfterSend", config.RS485.DelayRtsAfterSend),
      Flag("RtsHighDuringSend", config.RS485.RtsHighDuringSend),
      Flag("RtsHighAfterSend", config.RS485.RtsHighAfterSend),
      Flag("RxDuringTx", config.RS485.RxDuringTx),
  };
  const std::array<Member, 10> members{
      Text("addr", port.Addr),
      Nanos("timeout", port.Timeout),
      Integer("type", type),
      serial_member(Text("Address", config.Address)),
      serial_member(Integer("BaudRate", config.BaudRate)),
      serial_member(Integer("DataBits", config.DataBits)),
      serial_member(Integer("StopBits", config.StopBits)),
      serial_member(Text("Parity", config.Parity)),
      serial_member(Nanos("Timeout", config.Timeout)),
      serial_member(Member{
          "RS485", [&](const util::Json& v) { return ReadObject(v, rs485_members, "RS485"); }}),
  };
  if (auto err = ReadObject(json, members, "CirclePort")) return std::unexpected(err);
  // Any integer is stored as it is; String shows values other than 1–3 as "none".
  port.Type = static_cast<PortType>(type);
  if (has_config) port.Config = config;
  return port;
}

void to_json(util::Json& json, const CirclePort& port) { json = ToJson(port); }

void from_json(const util::Json& json, CirclePort& port) {
  auto parsed = CirclePortFromJson(json);
  // Error id 302 with the parse error's text turns a failed read into nlohmann's type_error, so
  // conversion of an enclosing record fails with it.
  if (!parsed) throw util::Json::type_error::create(302, parsed.error().String(), &json);
  port = std::move(*parsed);
}

}  // namespace velmor::converter
