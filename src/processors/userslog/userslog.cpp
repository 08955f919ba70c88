/*
 * Records one operator action: the entry is logged at debug level, then stored through the data
 * model when there is one. A failed store becomes an error line with the error text and, for a
 * VelmorError, its fields and type.
 */
#include "processors/userslog/userslog.h"

#include "logging/registry.h"
#include "types/auth/user.h"
#include "types/model/data_model.h"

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

}  // namespace velmor::processors::userslog
