// The alarm list and the operators' actions on it.
#include <algorithm>

#include "api/answers.h"
#include "api/handlers.h"
#include "api/rights.h"
#include "processors/alarms/alarms.h"
#include "processors/alarms/requests.h"

namespace velmor::api {
namespace {

namespace alarms = processors::alarms;

// An answer to an action says that it is stored, when the database allows.
constexpr auto kStoreWait = std::chrono::seconds(5);

// A null list means 500 has been answered; the caller must return.
alarms::Alarms* AlarmsOr500(request::Request& r) {
  auto* list = alarms::Get();
  if (!list) {
    FinishErr(r, 500, verrors::VelmorError::New().Message("the alarm list is not running"));
  }
  return list;
}

// The body as JSON; null when it is none (the readers then refuse it).
util::Json Body(const request::Request& r) {
  // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
  auto body = util::Json::parse(r.Body(), nullptr, false);
  return body.is_discarded() ? util::Json(nullptr) : body;
}

std::string Caller(const request::Request& r) {
  const auto token = GetLoginToken(r);
  // Without a login token the caller's name is empty.
  return token ? token->UserName : std::string();
}

// Every alarm is rendered against the same `now`, so the times in one answer agree.
util::Json List(const std::vector<types::Alarm>& list, const util::Time& now) {
  util::Json out = util::Json::array();
  for (const auto& a : list) out.push_back(a.JSON(now));
  return out;
}

void AfterAction(request::Request& r, alarms::Alarms& list) {
  // Flush waits up to kStoreWait; on timeout only a warning is logged and the action is still
  // answered 200.
  if (!list.Flush(kStoreWait)) r.Log().Warn("Alarm state not stored yet");
}

}  // namespace

void HandlerGetAlarms(request::Request& r) {
  auto* list = AlarmsOr500(r);
  if (!list) return;
  const auto now = util::Time::Now();
  const auto alarms = list->List();
  // Counted with the same `now` that renders the list, so the count matches the states shown.
  const auto unacknowledged = std::ranges::count_if(
      alarms, [&](const types::Alarm& a) { return a.State.Unacknowledged(now); });
  r.FinishJSON(200, util::Json{{"time", now.Format()},
                               {"unacknowledged", unacknowledged},
                               {"alarms", List(alarms, now)},
                               {"shelved", List(list->Shelves(now), now)}});
}

void HandlerAckAlarms(request::Request& r) {
  auto* list = AlarmsOr500(r);
  if (!list) return;
  auto req = alarms::ParseAck(Body(r));
  if (!req) return FinishErr(r, 400, req.error());
  // The acknowledging user is set from the login token after parsing.
  req->user = Caller(r);
  const auto done = list->Acknowledge(*req);
  AfterAction(r, *list);
  r.FinishJSON(200, util::Json{{"acknowledged", List(done, util::Time::Now())}});
}

void HandlerShelveAlarm(request::Request& r) {
  auto* list = AlarmsOr500(r);
  if (!list) return;
  const auto req = alarms::ParseShelve(Body(r));
  if (!req) return FinishErr(r, 400, req.error());
  const auto now = util::Time::Now();
  // The shelf ends `duration` after now; the caller's name is recorded with it.
  const auto alarm = list->Shelve(req->point, now.Add(req->duration), req->reason, Caller(r));
  AfterAction(r, *list);
  r.FinishJSON(200, alarm.JSON(now));
}

void HandlerUnshelveAlarm(request::Request& r) {
  auto* list = AlarmsOr500(r);
  if (!list) return;
  const auto point = alarms::ParseUnshelve(Body(r));
  if (!point) return FinishErr(r, 400, point.error());
  const auto alarm = list->Unshelve(*point, Caller(r));
  // An empty result means the point was not shelved; nothing changed, so 404 without flushing.
  if (!alarm) {
    return FinishErr(r, 404,
                     verrors::VelmorError::New()
                         .Type(verrors::kWrongType)
                         .Message("the alarm point is not shelved"));
  }
  // Flushed before answering, so the answer follows the store attempt.
  AfterAction(r, *list);
  r.FinishJSON(200, alarm->JSON(util::Time::Now()));
}

}  // namespace velmor::api
