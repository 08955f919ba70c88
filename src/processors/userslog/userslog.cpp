#include "processors/userslog/userslog.h"

#include "logging/registry.h"
#include "types/auth/user.h"

namespace velmor::processors::userslog {

void Add(types::UsersLogEntry entry) {
  auto& log = logging::Main();
  log.WithFields(entry.Fields()).Debug("Has user action");
  auto* model = types::model::Get();
  if (!model) return;
  if (auto err = model->PutUsersLog(entry)) {
    auto e = log.WithField("error", err.String());
    if (const auto* v = err.AsVelmorError())
      e = std::move(e).WithFields(v->Fields()).WithField("error_type", v->ErrType());
    e.Error("Unable to create users log entry");
  }
}

types::model::Partial<std::vector<types::UsersLogEntry>> List(util::Time begin, util::Time end,
                                                              const std::string& action) {
  if (end.IsZero()) end = util::Time::Now();
  auto* model = types::model::Get();
  if (!model) return {};
  return model->GetUsersLogList(begin, end, action);
}

}  // namespace velmor::processors::userslog
