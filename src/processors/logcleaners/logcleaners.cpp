#include "processors/logcleaners/logcleaners.h"

#include <thread>

#include "logging/registry.h"
#include "recovery/recovery.h"

namespace velmor::processors::logcleaners {
namespace {

constexpr auto kPeriod = std::chrono::hours(24);
// A failed pass is tried again at once, but no more often than this: a server
// that refuses connections answers in microseconds, and a tight loop would
// flood the log with failure lines.
constexpr auto kRetryPause = std::chrono::seconds(1);

void Run(const Cleaner& cleaner, types::model::DataModel& model) {
  auto log =
      logging::Main().WithField("system", "cleaner").WithField("type", std::string(cleaner.type));
  log.Info("Start processor");
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const auto now = util::Time::Now();
    auto pass = log.WithField("begin", util::Time().Format())
                    .WithField("end", now.Add(-cleaner.kept).Format());
    if (auto err = CleanOnce(cleaner, model, now)) {
      auto entry = pass;
      if (const auto* v = err.AsVelmorError())
        entry = v->Entry(std::move(entry));
      else
        entry = std::move(entry).WithError(err);
      entry.Error(std::string(cleaner.failure_message));
      std::this_thread::sleep_until(started + kRetryPause);
      continue;
    }
    pass.Info("Iteration successful");
    std::this_thread::sleep_for(kPeriod);
  }
}

}  // namespace

verrors::Error CleanOnce(const Cleaner& cleaner, types::model::DataModel& model, util::Time now) {
  const util::Time begin;  // the zero time: before every row
  const util::Time end = now.Add(-cleaner.kept);
  switch (cleaner.table) {
    case Table::kSystemLog:
      return model.DelSystemLogList(begin, end, {});
    case Table::kUsersLog:
      return model.DelUsersLogList(begin, end, "");
    case Table::kEvents:
      return model.ClearEvents(begin, end);
  }
  return {};
}

verrors::Error Init(types::model::DataModel* model) {
  if (!model) return verrors::Error::Plain("no data model for the log cleaners");
  for (const auto& cleaner : kCleaners) {
    recovery::Go(recovery::Guard::kRecover, "cleaner-" + std::string(cleaner.type),
                 [&cleaner, model] { Run(cleaner, *model); });
  }
  return {};
}

}  // namespace velmor::processors::logcleaners
