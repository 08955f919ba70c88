#pragma once
// Reading and clearing the event history and the system log.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processors/api/events_export.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/model/data_model.h"
#include "util/json.h"
#include "util/time.h"

namespace velmor::types {
class DevicesScheme;
}

namespace velmor::processors::api {

struct EventsResponse {
  util::Time begin;
  util::Time end;
  std::vector<std::shared_ptr<types::Event>> events;

  // begin and end left out when zero; events never null.
  util::Json JSON() const;
};

// Events from begin (zero: the Unix epoch) to end (zero: now), newest first,
// translated with `tr`.
verrors::Result<EventsResponse> GetEvents(types::model::DataModel& model,
                                          const types::DevicesScheme* scheme, util::Time begin,
                                          util::Time end, const Translator& tr);
// A zero time leaves that side open.
verrors::Error DelEvents(types::model::DataModel& model, util::Time begin, util::Time end);

// The levels a minimum-level text selects (any case); empty for every level.
std::vector<std::string> LevelsFrom(std::string_view level);

// The system log from begin to end (zero: now) at the levels `level` selects, oldest first.
verrors::Result<std::vector<types::LogEntry>> ListSystemLogs(types::model::DataModel& model,
                                                             util::Time begin, util::Time end,
                                                             std::string_view level);
verrors::Error DeleteSystemLogs(types::model::DataModel& model, util::Time begin, util::Time end,
                                std::string_view level);

}  // namespace velmor::processors::api
