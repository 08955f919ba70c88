// Device commands and parameter sets.
#include "api/answers.h"
#include "api/handlers.h"
#include "api/rights.h"
#include "logging/registry.h"
#include "processors/api/command_access.h"
#include "processors/api/device_options.h"
#include "processors/api/multipart.h"
#include "processors/api/numbers.h"
#include "processors/commands/commands.h"
#include "processors/scheme/scheme.h"
#include "request/url.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

namespace papi = processors::api;
using processors::commands::Request;

// Uploaded parameter files are small; the cap keeps a hostile upload out of memory.
constexpr std::size_t kOptionsUploadLimit = kOptionsBodyLimit;

// A device_id that is not a number becomes 0.
std::uint8_t PathDevice(const request::Request& r) {
  return papi::LowByte(papi::IntOrZero(r.Var("device_id")));
}

void RunAndAnswer(request::Request& r, Request command) {
  auto answer = processors::commands::Run(command);
  // A failed command answers 500 with its error.
  if (!answer) return FinishErr(r, 500, answer.error());
  r.FinishJSON(200, answer->JSON());
}

// One route with a fixed command: its name and how the port argument is formed.
enum class PortArg { kNone, kAsIs, kFromOne };

void StaticCommand(request::Request& r, std::string_view name, PortArg port) {
  Request command;
  command.CircleID = std::string(r.Var("circle_id"));
  command.DeviceID = PathDevice(r);
  command.CmdName = std::string(name);
  // An empty optional when port_id is missing or not a number.
  const auto n = papi::ParseInt(r.Var("port_id"));
  switch (port) {
    case PortArg::kNone:
      break;
    case PortArg::kAsIs:
      // A missing port is sent as 0.
      command.InArgs.push_back(n.value_or(0));
      break;
    // Ports count from 1 in the path and from 0 on the device; no number gives -1.
    case PortArg::kFromOne:
      // Path port 1 is sent as 0 and port 3 as 2; a missing port as -1.
      command.InArgs.push_back(n ? *n - 1 : -1);
      break;
  }
  RunAndAnswer(r, std::move(command));
}

}  // namespace

void HandlerDeviceRunCommand(request::Request& r) {
  // Parsed with exceptions off; malformed text gives a discarded value.
  const auto body = util::Json::parse(r.Body(), nullptr, false);
  // A malformed body becomes a plain error, so it takes the same 400 path as a body that is not a
  // valid command.
  auto command =
      body.is_discarded()
          ? verrors::Result<Request>(std::unexpected(verrors::Error::Plain("invalid JSON body")))
          : Request::FromJSON(body);
  if (!command) {
    auto err = verrors::VelmorError::New()
                   .Type(verrors::kParseDataError)
                   .Messagef("unable to unmarshal JSON data: %s", command.error().String());
    r.Log().WithField("error", command.error().String()).Warn("Unable to unmarshal JSON data");
    return FinishErr(r, 400, err);
  }
  // The route demands read; a command that may change the device demands write too.
  if (!papi::CommandOnlyReads(command->CmdName) && !UserCanWrite(r)) return;
  auto answer = processors::commands::Run(*command);
  if (!answer) return FinishErr(r, 500, answer.error());
  // Journaled only after the command has run successfully, with the command name after the action
  // prefix.
  Journal(r, {.action = std::string(types::kActionRunCommandPrefix) + command->CmdName,
              .circle_id = command->CircleID,
              .device_id = command->DeviceID,
              .details = r.Body()});
  r.FinishJSON(200, answer->JSON());
}

void HandlerQAmplitudeLFRequest(request::Request& r) {
  StaticCommand(r, "AmplitudeLFRequest", PortArg::kAsIs);
}
void HandlerQAmplitudeHFRequest(request::Request& r) {
  StaticCommand(r, "AmplitudeHFRequest", PortArg::kAsIs);
}
void HandlerFirmwareRequest(request::Request& r) {
  StaticCommand(r, "FirmwareVersionRequest", PortArg::kNone);
}
void HandlerSSignalToThresholdRequest(request::Request& r) {
  StaticCommand(r, "SignalToThresholdRequest", PortArg::kNone);
}
void HandlerSSignalStrengthRequest(request::Request& r) {
  StaticCommand(r, "SignalStrengthRequest", PortArg::kNone);
}
void HandlerTAmplitudeRequest(request::Request& r) {
  StaticCommand(r, "AmplitudeRequest", PortArg::kFromOne);
}
void HandlerTSetFlankDisabled(request::Request& r) {
  StaticCommand(r, "SetFlankDisabled", PortArg::kAsIs);
}
void HandlerTGetFlankDisabled(request::Request& r) {
  StaticCommand(r, "GetFlankDisabled", PortArg::kNone);
}

void HandlerOptionsGet(request::Request& r) {
  const std::string circle_id(r.Var("circle_id"));
  const auto addr = PathDevice(r);
  const auto scheme = processors::scheme::Get();
  // The `refresh` query value is passed to the options read.
  auto set =
      papi::GetDeviceOptions(scheme.get(), circle_id, addr, r.QueryValue("refresh").MustBool());
  // kDeviceNotFound answers 400; any other error 500.
  if (!set) return FinishErrByType(r, verrors::kDeviceNotFound, set.error());
  // A successful read with no parameter set answers 204.
  if (!*set) return r.FinishNoContent();
  // With `file` set, a download named like options_c1_5.json for circle c1 and device 5.
  if (r.QueryValue("file").MustBool()) {
    return r.FinishFile(200,
                        util::Sprintf("options_%s_%d.json", request::QueryEscape(circle_id), addr),
                        "application/json", (*set)->JSONBytes());
  }
  r.FinishJSON(200, (*set)->Map());
}

void HandlerOptionsSet(request::Request& r) {
  const std::string circle_id(r.Var("circle_id"));
  const auto addr = PathDevice(r);
  const auto scheme = processors::scheme::Get();
  const std::string content_type(r.Http().HeaderValue("Content-Type"));
  // Only the exact text matches; "application/json; charset=utf-8" falls through and, not being
  // multipart, ends in 400.
  if (content_type == "application/json") {
    // This path is answered without a journal entry; only the multipart upload below is journaled.
    if (auto err = papi::SetDeviceOptions(scheme.get(), circle_id, addr, r.Body()))
      return FinishErr(r, 500, err);
    return r.FinishNoContent();
  }
  if (papi::IsMultipartFormData(content_type)) {
    // Only the first file part is read, capped by kOptionsUploadLimit; a failure answers 500.
    auto file = papi::FirstFormFile(content_type, r.Body(), kOptionsUploadLimit);
    if (!file) return FinishErr(r, 500, file.error());
    if (auto err = papi::SetDeviceOptions(scheme.get(), circle_id, addr, *file))
      return FinishErr(r, 500, err);
    Journal(r, {.action = std::string(types::kActionSetOptions),
                .circle_id = circle_id,
                .device_id = addr,
                .details = *file});
    return r.FinishNoContent();
  }
  // Any other Content-Type is logged and refused with 400.
  auto err =
      verrors::VelmorError::New().Type(verrors::kParseDataError).Message("Unknown Content-Type");
  err.LoggerEntry(logging::Main()).Warn("Unknown Content-Type in request");
  FinishErr(r, 400, err);
}

}  // namespace velmor::api
