#include "processors/api/history.h"

#include <algorithm>
#include <cctype>

#include "logging/registry.h"

namespace velmor::processors::api {
namespace {

struct LevelRow {
  std::string_view names[2];
  std::vector<std::string> levels;
};

const std::vector<LevelRow>& LevelTable() {
  static const std::vector<LevelRow> rows = {
      {{"err", "error"}, {"error"}},
      {{"warn", "warning"}, {"error", "warning"}},
      {{"info", "information"}, {"error", "warning", "info"}},
  };
  return rows;
}

util::Time NowIfZero(util::Time t) { return t.IsZero() ? util::Time::Now() : t; }

}  // namespace

util::Json EventsResponse::JSON() const {
  util::Json j = util::Json::object();
  if (!begin.IsZero()) j["begin"] = begin.Format();
  if (!end.IsZero()) j["end"] = end.Format();
  util::Json list = util::Json::array();
  for (const auto& e : events) {
    if (e) list.push_back(e->JSON());
  }
  j["events"] = std::move(list);
  return j;
}

verrors::Result<EventsResponse> GetEvents(types::model::DataModel& model,
                                          const types::DevicesScheme* scheme, util::Time begin,
                                          util::Time end, const Translator& tr) {
  if (begin.IsZero()) begin = util::Time(util::Time::TimePoint{});
  end = NowIfZero(end);
  logging::Main()
      .WithField("begin_time", begin.Format())
      .WithField("end_time", end.Format())
      .Debug("Get events");
  auto read = model.GetEvents(scheme, begin, end);
  if (read.err) return std::unexpected(read.err);
  for (const auto& e : read.value) {
    if (e) e->Translate(tr);
  }
  return EventsResponse{begin, end, std::move(read.value)};
}

verrors::Error DelEvents(types::model::DataModel& model, util::Time begin, util::Time end) {
  return model.ClearEvents(begin, end);
}

std::vector<std::string> LevelsFrom(std::string_view level) {
  std::string lower(level);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& row : LevelTable()) {
    if (std::ranges::find(row.names, lower) != std::end(row.names)) return row.levels;
  }
  return {};
}

verrors::Result<std::vector<types::LogEntry>> ListSystemLogs(types::model::DataModel& model,
                                                             util::Time begin, util::Time end,
                                                             std::string_view level) {
  auto read = model.GetSystemLogList(begin, NowIfZero(end), LevelsFrom(level));
  if (read.err) return std::unexpected(read.err);
  return std::move(read.value);
}

verrors::Error DeleteSystemLogs(types::model::DataModel& model, util::Time begin, util::Time end,
                                std::string_view level) {
  return model.DelSystemLogList(begin, NowIfZero(end), LevelsFrom(level));
}

}  // namespace velmor::processors::api
