// The scheme and its circles.
#include "api/answers.h"
#include "api/handlers.h"
#include "logging/registry.h"
#include "processors/alarms/alarms.h"
#include "processors/api/circle_id.h"
#include "processors/api/circle_lookup.h"
#include "processors/api/circle_update.h"
#include "processors/api/numbers.h"
#include "processors/circles/circles.h"
#include "processors/scheme/scheme.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

namespace papi = processors::api;
namespace alarms = processors::alarms;
using namespace std::chrono_literals;

// The converter check may not hold a request longer than this.
constexpr auto kWebPageCheckLimit = 5s;

verrors::VelmorError NotFound(std::string message) {
  // Errors built here all carry the device-not-found type.
  return verrors::VelmorError::New().Type(verrors::kDeviceNotFound).Message(std::move(message));
}

// What the scheme no longer holds is never polled again: its alarms clear.
void ClearRemovedAlarms(const std::function<bool(const types::AlarmPoint&)>& removed) {
  // When alarms::Get returns null there is no alarm list, and nothing is cleared; otherwise every
  // alarm that matches removed is cleared, stamped with the current time.
  if (auto* list = alarms::Get()) list->ClearRemoved(removed, util::Time::Now());
}

}  // namespace

void HandlerGetScheme(request::Request& r) {
  // The short and sm flags are passed straight to WriteJSON.
  const bool short_form = r.QueryValue("short").MustBool();
  const bool with_options = r.QueryValue("sm").MustBool();
  // Large: written circle by circle as it is sent, never held whole.
  r.FinishStream(200, "application/json", [&](const request::BodySink& sink) {
    return processors::scheme::WriteJSON(short_form, with_options, sink);
  });
}

void HandlerUpdateInfo(request::Request& r) {
  const std::string content_type(r.Http().HeaderValue("Content-Type"));
  // The match is exact, so "application/json; charset=utf-8" is refused with 400 as well.
  if (content_type != "application/json") {
    auto err = verrors::VelmorError::New()
                   .Type(verrors::kParseDataError)
                   .Messagef("unexpected content-type: %s", content_type);
    err.LoggerEntry(logging::Main()).Warn("Unexpected Content-Type");
    return FinishErr(r, 400, err);
  }
  // A zero in either ID marks that level as absent in the branching below.
  const auto port_id = papi::IntOrZero(r.Var("port_id"));
  const auto device_id = papi::IntOrZero(r.Var("device_id"));
  const std::string circle_id(r.Var("circle_id"));
  // Parsing with exceptions off yields a discarded value on bad JSON, which is turned into an
  // error here instead of being thrown.
  const auto body = util::Json::parse(r.Body(), nullptr, false);
  auto info = body.is_discarded() ? verrors::Result<types::DeviceInfo>(
                                        std::unexpected(verrors::Error::Plain("invalid JSON")))
                                  : types::DeviceInfo::FromJSON(body);
  if (!info) {
    r.Log().WithField("error", info.error().String()).Error("Unable to unmarshal JSON data");
    // The parse error text goes only to the log; the client gets a generic bad-request message.
    return r.FinishBadRequest("Unexpected request body");
  }
  // The most specific ID wins: circle "c1" with device 5 and port 2 gives port "c1/5/2", device 5
  // alone gives device "c1/5", and neither gives circle "c1".
  if (port_id != 0) {
    info->DeviceType = "port";
    info->ID = util::Sprintf("%s/%d/%d", circle_id, device_id, port_id);
  } else if (device_id != 0) {
    info->DeviceType = "device";
    info->ID = util::Sprintf("%s/%d", circle_id, device_id);
  } else if (!circle_id.empty()) {
    info->DeviceType = "circle";
    info->ID = circle_id;
  }
  // When all three IDs are empty, DeviceType and ID stay as the body set them.
  if (auto err = processors::scheme::SetDeviceInfo(*info)) {
    AsVelmorError(err).Entry(r.Log()).Error("Unable to set info");
    return FinishErrByType(r, verrors::kDeviceNotFound, err);
  }
  // The journal stores device and port IDs as LowByte gives them.
  Journal(r, {.action = std::string(types::kActionSetDeviceInfo),
              .circle_id = circle_id,
              .device_id = papi::LowByte(device_id),
              .port_id = papi::LowByte(port_id),
              .details = r.Body()});
  r.FinishNoContent();
}

void HandlerCircleUpdate(request::Request& r) {
  const auto body = util::Json::parse(r.Body(), nullptr, false);
  auto circle = body.is_discarded() ? verrors::Result<std::shared_ptr<types::Circle>>(
                                          std::unexpected(verrors::Error::Plain("invalid JSON")))
                                    : types::Circle::FromJSON(body);
  if (!circle) {
    return FinishErr(r, 400,
                     verrors::VelmorError::New()
                         .Type(verrors::kParseDataError)
                         .Message(circle.error().String()));
  }
  // The circle ID is checked before the model is fetched, so a malformed body never reaches the
  // database.
  if (auto err = papi::CheckCircleID((*circle)->ID())) return FinishErr(r, 400, err);
  auto* model = ModelOr500(r);
  if (!model) return;
  // A fault while replacing a circle answers this request; it never ends the service.
  verrors::Error err;
  // An exception thrown inside UpdateCircle becomes a kPanic error and a 400-class answer, so it
  // never leaves the handler.
  try {
    err =
        papi::UpdateCircle(*model, processors::scheme::Get(), *circle, [](const std::string& host) {
          return papi::CheckConverterWebPage(host, kWebPageCheckLimit);
        });
  } catch (const std::exception& e) {
    err = verrors::VelmorError::New()
              .Type(verrors::kPanic)
              .Messagef("circle update failed: %s", e.what());
    r.Log().WithError(err).Error("Circle update fault");
  }
  // FinishErrByType uses kWrongCirclePortType as the type for this error.
  if (err) return FinishErrByType(r, verrors::kWrongCirclePortType, err);
  Journal(r, {.action = std::string(types::kActionCircleCreateOrUpdate),
              .circle_id = (*circle)->ID(),
              .details = r.Body()});
  r.FinishNoContent();
}

void HandlerCircleGet(request::Request& r) {
  const auto scheme = processors::scheme::Get();
  auto circle = papi::GetCircle(scheme.get(), r.Var("circle_id"));
  // A lookup failure is answered through FinishErrByType with the device-not-found type.
  if (!circle) return FinishErrByType(r, verrors::kDeviceNotFound, circle.error());
  r.FinishJSON(200, (*circle)->JSON());
}

void HandlerCircleDel(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  const std::string circle_id(r.Var("circle_id"));
  if (auto err = papi::DeleteCircle(*model, processors::scheme::Get(), circle_id)) {
    return FinishErrByType(r, verrors::kDeviceNotFound, err);
  }
  // Alarms are cleared only after the delete succeeds, and the predicate matches every alarm point
  // of the deleted circle.
  ClearRemovedAlarms([&](const types::AlarmPoint& p) { return alarms::OfCircle(p, circle_id); });
  Journal(r, {.action = std::string(types::kActionCircleDelete),
              .circle_id = circle_id,
              .details = r.Body()});
  r.FinishNoContent();
}

void HandlerCircleUpdateDevices(request::Request& r) {
  // Zero stands for an unset bound, as the defaults below show.
  const auto begin = papi::IntOrZero(r.QueryValue("begin"));
  const auto end = papi::IntOrZero(r.QueryValue("end"));
  const auto scheme = processors::scheme::Get();
  const std::string circle_id(r.Var("circle_id"));
  auto circle = scheme ? scheme->GetCircle(circle_id) : nullptr;
  if (!circle) return FinishErr(r, 400, NotFound("circle with given ID not found"));
  // Example: begin 0 and end 0 scan addresses 1 to 254, while begin 10 and end 3 are raised to the
  // single address 10.
  const auto first = begin == 0 ? 1 : begin;
  auto last = end == 0 ? 254 : end;
  if (last < first) last = first;
  // AsyncUpdate starts the pass in the background and returns false while another pass on this
  // circle is still running.
  if (!processors::circles::AsyncUpdate(circle, papi::LowByte(first), papi::LowByte(last))) {
    // One pass at a time: a second would repeat every "found" event.
    return FinishErr(r, 409,
                     verrors::VelmorError::New(circle->Fields())
                         .Message(std::string(processors::circles::kPassRunning)));
  }
  Journal(r, {.action = std::string(types::kActionFindCircleDevicesManual),
              .circle_id = circle_id,
              .details = r.Body()});
  r.FinishNoContent();
}

void HandlerCircleDeleteDevice(request::Request& r) {
  // The device ID from the path is narrowed to a byte address before lookup.
  const auto addr = papi::LowByte(papi::IntOrZero(r.Var("device_id")));
  const auto scheme = processors::scheme::Get();
  auto circle = scheme ? scheme->GetCircle(std::string(r.Var("circle_id"))) : nullptr;
  if (!circle) return FinishErr(r, 400, NotFound("circle with given ID not found"));
  // DelDevice returning false means the circle holds no device at that address.
  if (!circle->DelDevice(addr))
    return FinishErr(r, 400, NotFound("device with given ID not found in connection"));
  // The ID is copied out so that the predicate below compares against a plain string.
  const std::string circle_id = circle->ID();
  ClearRemovedAlarms(
      [&](const types::AlarmPoint& p) { return alarms::OfDevice(p, circle_id, addr); });
  // Unlike the circle delete, removing a device writes no journal entry.
  r.FinishNoContent();
}

}  // namespace velmor::api
