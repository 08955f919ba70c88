/*
 * Turns failed steps into error answers, fetches the data model with a 500 fallback, and adds
 * entries to the journal of operator actions. FinishErr and FinishErrByType answer through
 * AsVelmorError, so any error becomes a typed error body. ModelOr500 has already answered when it
 * returns null, so the caller must return without answering again. Journal takes the user from the
 * request's login token.
 */
#include "api/answers.h"

#include "api/rights.h"
#include "processors/userslog/userslog.h"
#include "types/users_log_entry.h"

namespace velmor::api {

// A VelmorError is copied whole with its type; any other error becomes an untyped VelmorError
// holding only its text.
verrors::VelmorError AsVelmorError(const verrors::Error& err) {
  if (const auto* v = err.AsVelmorError()) return *v;
  return verrors::VelmorError::New().Message(err.String());
}

void FinishErr(request::Request& r, int status, const verrors::Error& err) {
  r.FinishVelmorError(status, AsVelmorError(err));
}

void FinishErrByType(request::Request& r, std::string_view bad_request_type,
                     const verrors::Error& err) {
  const auto* v = err.AsVelmorError();
  // A plain error, or a VelmorError of another type, gives 500.
  FinishErr(r, v && v->IsType(bad_request_type) ? 400 : 500, err);
}

types::model::DataModel* ModelOr500(request::Request& r) {
  auto* model = types::model::Get();
  if (!model) {
    FinishErr(r, 500,
              verrors::VelmorError::New().Type(verrors::kDatabaseError).Message("no database"));
  }
  return model;
}

void Journal(const request::Request& r, JournalEntry entry) {
  const auto token = GetLoginToken(r);
  types::UsersLogEntry e;
  // A request without a login token still gets an entry, with a null user.
  e.User = token ? token->User : nullptr;
  e.Timestamp = util::Time::Now();
  e.CircleID = std::move(entry.circle_id);
  e.DeviceID = entry.device_id;
  e.PortID = entry.port_id;
  e.Action = std::move(entry.action);
  e.Details.assign(entry.details.begin(), entry.details.end());
  processors::userslog::Add(std::move(e));
}

}  // namespace velmor::api
