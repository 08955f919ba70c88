#pragma once
// Descriptions of a circle's converter: the role of one port, the kind of
// converter, and one port's description with its JSON form.
#include <optional>
#include <string>
#include <string_view>

#include "serial/config.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::converter {

// Role of one converter port. Write ports are TRX and TX, read ports TRX and RX.
enum class PortType : int {
  kNone = 0,  // nothing is opened
  kTRX = 1,   // written to and read from
  kRX = 2,    // only read
  kTX = 3,    // only written
};

// "none", "TRX", "RX", "TX"; any other value gives "none".
std::string_view String(PortType type);
bool IsWritePort(PortType type);
bool IsReadPort(PortType type);

// Kind of a circle's converter; both ports of a circle use the same kind.
using CircleType = std::string;
inline constexpr std::string_view kComPort = "com-port";      // serial device
inline constexpr std::string_view kTCPClient = "tcp-client";  // the converter connects to us
inline constexpr std::string_view kTCPServer = "tcp-server";  // we connect to the converter
inline constexpr std::string_view kUDP = "udp";               // datagrams both ways

// One converter port.
struct CirclePort {
  std::string Addr;          // host:port for TCP and UDP; the device path for "com-port"
  util::Duration Timeout{};  // read and write deadline, and the reply wait
  PortType Type = PortType::kNone;
  // Line settings; present for "com-port" ports.
  std::optional<serial::Config> Config;

  friend bool operator==(const CirclePort&, const CirclePort&) = default;
};

// {"addr":…, "timeout":ns, "type":n} followed, when a serial configuration is
// attached, by its fields at the same level ("Address", "BaudRate", "DataBits",
// "StopBits", "Parity", "Timeout", "RS485":{…}).
util::Json ToJson(const CirclePort& port);
// Reads the object form. Keys match exactly first, otherwise ignoring letter
// case; any serial key attaches a configuration. Unknown keys are ignored.
// Errors: "parse data error" for a value of the wrong JSON type.
verrors::Result<CirclePort> CirclePortFromJson(const util::Json& json);

// nlohmann conventions, so records holding ports can convert member-wise;
// from_json throws nlohmann::json::type_error on bad input.
void to_json(util::Json& json, const CirclePort& port);
void from_json(const util::Json& json, CirclePort& port);

}  // namespace velmor::converter
