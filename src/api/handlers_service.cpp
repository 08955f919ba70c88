// Service functions: service mode, restart, power-off, date and time, log levels.
#include <thread>

#include "api/answers.h"
#include "api/handlers.h"
#include "hostcmd/host_command.h"
#include "logging/registry.h"
#include "processors/api/service_mode.h"
#include "processors/api/split_id.h"
#include "processors/scheme/scheme.h"
#include "recovery/recovery.h"
#include "shutdown/shutdown.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;

// The one-second delay lets the restart answer go out before Shutdown runs.
constexpr auto kRestartDelay = 1s;
constexpr auto kPowerOffDelay = 5s;
// Power-off uses this absolute path and passes no arguments.
constexpr std::string_view kPowerOffCommand = "/usr/sbin/poweroff";

verrors::VelmorError WrongRequest(std::string_view message) {
  // The error type is the literal "wrong request", not one of the verrors constants.
  return verrors::VelmorError::New().Type("wrong request").Message(std::string(message));
}

// "1 Mar 2024 14:05:09" from the clock fields of the time in its own zone.
std::string DateCommandText(const util::Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local =
      std::chrono::floor<std::chrono::seconds>(t.Point()) + std::chrono::seconds(t.OffsetSeconds());
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  return util::Sprintf("%d %s %04d %02d:%02d:%02d", static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

}  // namespace

void HandlerServiceMode(request::Request& r) {
  const std::string action(r.Var("action"));
  const std::string type(r.Var("type"));
  const std::string id(r.Var("id"));
  // Both path values are checked before the model is fetched, so a bad path answers 400 even
  // without a database.
  if (action != "enable" && action != "disable") {
    return FinishErr(r, 400,
                     WrongRequest("unexpected 'action' in path, expecting: enable/disable"));
  }
  if (type != "circle" && type != "device") {
    return FinishErr(r, 400, WrongRequest("unexpected 'type' in path, expecting: circle/device"));
  }
  auto* model = ModelOr500(r);
  if (!model) return;
  const auto scheme = processors::scheme::Get();
  if (auto err = processors::api::ServiceMode(*model, scheme.get(), action, type, id)) {
    // Failures are answered through FinishErrByType with "circle is disabled" as the type.
    return FinishErrByType(r, "circle is disabled", err);
  }
  // The journal action is made from the path, for example "enable device".
  JournalEntry entry{.action = action + " " + type, .details = r.Body()};
  if (type == "circle") {
    entry.circle_id = id;
  } else if (auto split = processors::api::SplitID(id)) {
    entry.circle_id = split->circle_id;
    entry.device_id = split->device_id;
  } else {
    r.Log().WithError(split.error()).Error("Unable to split full ID");
  }
  Journal(r, std::move(entry));
  r.FinishNoContent();
}

void HandlerServiceRestart(request::Request& r) {
  // The sleep gives FinishNoContent below time to answer before Shutdown is called.
  recovery::Go(recovery::Guard::kRecover, "api-restart", [] {
    std::this_thread::sleep_for(kRestartDelay);
    shutdown::Shutdown("API handler");
  });
  r.FinishNoContent();
}

void HandlerServiceShutdown(request::Request& r) {
  // The logger is captured by value, so the task never touches r after the handler has returned.
  recovery::Go(recovery::Guard::kRecover, "api-poweroff", [log = r.Log()] {
    std::this_thread::sleep_for(kPowerOffDelay);
    log.Warn("Shutdown system by API handler");
    const auto outcome = hostcmd::Run({.program = std::string(kPowerOffCommand), .args = {}});
    // Both the start error and any command output are logged; the client has already received 204
    // by then.
    if (outcome.err) logging::Main().WithError(outcome.err).Error("Unable to start given command");
    if (!outcome.output.empty()) logging::Main().Info(outcome.output);
  });
  r.FinishNoContent();
}

void HandlerGetDateTime(request::Request& r) {
  r.FinishJSON(200, {{"timestamp", util::Time::Now().Format()}});
}

void HandlerSetDateTime(request::Request& r) {
  const auto body = util::Json::parse(r.Body(), nullptr, false);
  std::optional<util::Time> t;
  std::string cause = "invalid JSON body";
  if (!body.is_discarded()) {
    if (!body.is_object()) {
      cause = "json: cannot unmarshal into DateTime";
    } else if (!body.contains("timestamp") || !body["timestamp"].is_string() ||
               !(t = util::ParseTime(body["timestamp"].get<std::string>()))) {
      cause = "parsing time: timestamp is not RFC 3339";
    }
  }
  // A time that parses to zero is refused just like a missing one.
  if (!t || t->IsZero()) {
    return FinishErr(r, 400,
                     verrors::VelmorError::New().Type(verrors::kParseDataError).Message(cause));
  }
  const std::string text = DateCommandText(*t);
  // The text carries no zone, so date --set reads it as the host's local time; this is why
  // DateCommandText shifts the instant by its offset first.
  const auto outcome = hostcmd::Run({.program = "date", .args = {"--set", text}});
  if (outcome.err) {
    return FinishErr(r, 500,
                     verrors::VelmorError::New()
                         .Type(verrors::kSystemFailure)
                         .Messagef("unable to set system date and time: %s", outcome.err.String()));
  }
  r.Log().WithField("datetime", text).Info("Set system date and time");
  Journal(r, {.action = std::string(types::kActionSetDateAndTime), .details = r.Body()});
  r.FinishNoContent();
}

void HandlerSetSystemLog(request::Request& r) {
  if (auto err = logging::ChangeLevel(r.Var("type"), r.Var("level"))) {
    const auto* v = err.AsVelmorError();
    // A wrong level or a wrong logger type answers 400, and any other failure answers 500.
    const bool bad = v && (v->IsType(verrors::kWrongLevel) || v->IsType(verrors::kWrongType));
    return FinishErr(r, bad ? 400 : 500, err);
  }
  r.FinishNoContent();
}

}  // namespace velmor::api
