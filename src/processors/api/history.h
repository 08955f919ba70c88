#pragma once
// Reading and clearing the event history and the system log.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processors/api/events_export.h"
#include "processors/api/json_list.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/model/data_model.h"
#include "util/time.h"

namespace velmor::types {
class DevicesScheme;
}

namespace velmor::processors::api {

// The event history from begin to end, newest first, to be handed over page
// by page.
struct EventsHistory {
  util::Time begin;
  util::Time end;
  // Hands over the first page, then reads and hands over the others one by
  // one, each translated.
  Pages pages;
};

// Opens the event history from begin (zero: the Unix epoch) to end (zero:
// now), translated with `tr`; with a `limit`, only that many of the newest.
// The first page is read here, so that a failing database is known before an
// answer starts. `model` and `scheme` must outlive the pages.
verrors::Result<EventsHistory> ReadEvents(types::model::DataModel& model,
                                          const types::DevicesScheme* scheme, util::Time begin,
                                          util::Time end, Translator tr,
                                          std::size_t page_rows = types::model::kEventPageRows,
                                          std::optional<std::size_t> limit = std::nullopt);
// A zero time leaves that side open.
verrors::Error DelEvents(types::model::DataModel& model, util::Time begin, util::Time end);

// The levels a minimum-level text selects (any case); empty for every level.
std::vector<std::string> LevelsFrom(std::string_view level);

// The system log from begin to end (zero: now) at the levels `level` selects,
// oldest first, to be handed over page by page. The first page is read here,
// so that a failing database is known before an answer starts. `model` must
// outlive the rows.
verrors::Result<JSONRows> ReadSystemLogs(types::model::DataModel& model, util::Time begin,
                                         util::Time end, std::string_view level,
                                         std::size_t page_rows = types::model::kLogPageRows);
// The journal from begin to end (zero: now) of `action` (empty: every action),
// in the order it was stored, without details, in the same way.
verrors::Result<JSONRows> ReadUsersLogs(types::model::DataModel& model, util::Time begin,
                                        util::Time end, const std::string& action,
                                        std::size_t page_rows = types::model::kLogPageRows);
verrors::Error DeleteSystemLogs(types::model::DataModel& model, util::Time begin, util::Time end,
                                std::string_view level);

}  // namespace velmor::processors::api
