#pragma once
// Keeps the growing tables from filling the disk: events older than 31 days,
// system log lines older than 7 days and journal entries older than 31 days
// are deleted at start and then once a day.
#include <string_view>

#include "types/model/data_model.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::logcleaners {

enum class Table { kSystemLog, kUsersLog, kEvents };

struct Cleaner {
  Table table;
  std::string_view type;             // the log field "type"
  util::Duration kept;               // rows at least this old go
  std::string_view failure_message;  // logged when a pass fails
};

// In start order: system log, users log, events.
inline constexpr Cleaner kCleaners[] = {
    {Table::kSystemLog, "system_log", std::chrono::hours(24 * 7), "Unable to clean system logs"},
    {Table::kUsersLog, "users_log", std::chrono::hours(24 * 31), "Unable to clean users log"},
    {Table::kEvents, "events", std::chrono::hours(24 * 31), "Unable to clean events"},
};

// One pass: deletes the cleaner's rows stamped at or before `now - kept`.
verrors::Error CleanOnce(const Cleaner& cleaner, types::model::DataModel& model, util::Time now);

// Starts the three cleaners, each on its own worker for the life of the process.
verrors::Error Init(types::model::DataModel* model);

}  // namespace velmor::processors::logcleaners
