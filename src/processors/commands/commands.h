#pragma once
// The command runner: one named driver command on one device of the live
// scheme, on behalf of the API.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::processors::commands {

struct Request {
  std::string CircleID;            // circle_id
  std::uint8_t DeviceID = 0;       // device_id: the address on that circle
  std::string CmdName;             // command_name, as the device's catalogue lists it
  std::vector<util::Json> InArgs;  // in_args, left out when empty

  // circle_id, device_id, command_name.
  verrors::Fields Fields() const;
  util::Json JSON() const;
  // "parse data error" for a member of the wrong JSON type.
  static verrors::Result<Request> FromJSON(const util::Json& j);
};

struct Response {
  Request Req;        // request
  util::Json OutArg;  // out_arg: null when the command returns nothing
  util::Json JSON() const;
};

// Finds the circle and the device ("unknown device" when either is absent),
// runs the command through the driver's dispatcher and returns its result.
// A successful RemoteControl (any letter case) publishes "remote control".
// The device's presence and enabled state are not checked.
verrors::Result<Response> Run(const Request& request);

}  // namespace velmor::processors::commands
