/*
 * Converts API command requests to and from JSON and runs them against the live scheme. FromJSON
 * checks the type of each member that is present and leaves absent members at their defaults. Run
 * looks up the circle and then the device's driver, and logs with the fields of both. It hands the
 * command name and arguments to the driver and pairs the driver's output with the request in a
 * Response. A failed lookup comes back as an unknown-device error carrying the request's fields,
 * while a driver error is logged and returned unchanged.
 */
#include "processors/commands/commands.h"

#include <algorithm>
#include <cctype>

#include "devices/device.h"
#include "events/events.h"
#include "logging/registry.h"
#include "processors/devices/error_fields.h"
#include "processors/scheme/scheme.h"
#include "types/event.h"

namespace velmor::processors::commands {
namespace {

// Both lookup failures in Run use this, so the error carries the request's circle ID, device ID
// and command name as fields.
verrors::Error NotFound(const Request& request, const char* message) {
  return verrors::VelmorError::New(request.Fields()).Type(verrors::kUnknownDevice).Message(message);
}

std::string Lower(std::string text) {
  // Each char is cast to unsigned char before tolower, because passing a negative value (a byte
  // above 127 where char is signed) to tolower is undefined.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

verrors::Error ParseError(std::string_view member) {
  return verrors::VelmorError::New()
      .Type(verrors::kParseDataError)
      .Messagef("command request: %s has the wrong type", member);
}

}  // namespace

verrors::Fields Request::Fields() const {
  return {{"circle_id", CircleID}, {"device_id", DeviceID}, {"command_name", CmdName}};
}

util::Json Request::JSON() const {
  util::Json j = util::Json::object();
  j["circle_id"] = CircleID;
  j["device_id"] = DeviceID;
  j["command_name"] = CmdName;
  if (!InArgs.empty()) j["in_args"] = InArgs;
  return j;
}

verrors::Result<Request> Request::FromJSON(const util::Json& j) {
  if (!j.is_object()) return std::unexpected(ParseError("the request"));
  Request r;
  if (j.contains("circle_id")) {
    if (!j["circle_id"].is_string()) return std::unexpected(ParseError("circle_id"));
    r.CircleID = j["circle_id"].get<std::string>();
  }
  if (j.contains("device_id")) {
    const auto& id = j["device_id"];
    // The range is checked as a signed integer before narrowing to uint8_t, so 256 or -1 becomes a
    // parse error instead of wrapping to 0 or 255.
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 255) {
      return std::unexpected(ParseError("device_id"));
    }
    r.DeviceID = id.get<std::uint8_t>();
  }
  if (j.contains("command_name")) {
    if (!j["command_name"].is_string()) return std::unexpected(ParseError("command_name"));
    r.CmdName = j["command_name"].get<std::string>();
  }
  // An explicit null counts as absent, so {"in_args": null} parses like a request without in_args.
  if (j.contains("in_args") && !j["in_args"].is_null()) {
    if (!j["in_args"].is_array()) return std::unexpected(ParseError("in_args"));
    r.InArgs.assign(j["in_args"].begin(), j["in_args"].end());
  }
  return r;
}

util::Json Response::JSON() const {
  util::Json j = util::Json::object();
  j["request"] = Req.JSON();
  j["out_arg"] = OutArg;
  return j;
}

verrors::Result<Response> Run(const Request& request) {
  const auto live = scheme::Get();
  // Both "Init has not run" and "no circle with this ID" reach the same not-found error.
  const auto circle = live ? live->GetCircle(request.CircleID) : nullptr;
  if (!circle) return std::unexpected(NotFound(request, "circle with given ID not found"));
  const auto device = circle->GetDevice(request.DeviceID);
  // A device record that has no driver is reported exactly like a missing device.
  const auto driver = device ? device->GetDevice() : nullptr;
  if (!driver)
    return std::unexpected(NotFound(request, "device with given ID in circle not found"));

  const auto log = logging::Main()
                       .WithFields(circle->Fields())
                       .WithFields(driver->Fields())
                       .WithField("command_name", request.CmdName);
  auto result = driver->RunCommand(request.CmdName, request.InArgs);
  if (!result) {
    WithErrorFields(log, result.error()).Error("Unable to run command");
    return std::unexpected(result.error());
  }
  // The comparison ignores case, so "RemoteControl" and "REMOTECONTROL" both publish the event,
  // and only after the driver has succeeded.
  if (Lower(request.CmdName) == "remotecontrol") {
    log.Debug("We have RemoteControl command. Start listener.");
    events::Publish(types::NewEvent(types::kEventRemoteControl, circle, device, nullptr,
                                    "remote control starts"));
  }
  log.Info("Command completed successfully");
  // The driver's output is moved into out_arg, next to a copy of the request.
  return Response{request, std::move(*result)};
}

}  // namespace velmor::processors::commands
