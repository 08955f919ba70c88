/*
 * Opens the event history, the system log and the users' journal for paged reading, and deletes
 * events and system log rows. Each reader fixes its time bounds and reads the first page at once,
 * so a database error surfaces before any answer begins. It then returns a closure that holds that
 * page. When called, the closure hands over the first page and, only if that page was full, asks
 * the data model for the rest, starting after the last row of the first page. A level given as
 * text is mapped through a small table to the levels it selects.
 */
#include "processors/api/history.h"

#include <algorithm>
#include <cctype>

#include "logging/registry.h"
#include "types/users_log_entry.h"

namespace velmor::processors::api {
namespace {

// Two accepted spellings of a minimum level, and every level at or above it.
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

// A zero end stands for the time of the call.
util::Time NowIfZero(util::Time t) { return t.IsZero() ? util::Time::Now() : t; }

}  // namespace

verrors::Result<EventsHistory> ReadEvents(types::model::DataModel& model,
                                          const types::DevicesScheme* scheme, util::Time begin,
                                          util::Time end, Translator tr, std::size_t page_rows,
                                          std::optional<std::size_t> limit) {
  // The newest rows come first: a limit is the first page and nothing after it.
  if (limit) page_rows = *limit;
  // A page size of 0 becomes 1. With 0, no page could ever be shorter than page_rows, so the end
  // of the rows would never be noticed.
  page_rows = std::max<std::size_t>(page_rows, 1);
  // `end` is filled with now, but `begin` becomes the epoch time point instead of staying zero.
  if (begin.IsZero()) begin = util::Time(util::Time::TimePoint{});
  end = NowIfZero(end);
  logging::Main()
      .WithField("begin_time", begin.Format())
      .WithField("end_time", end.Format())
      .Debug("Get events");
  // `tr` is copied into the lambda, so the pages can still be translated after this function has
  // returned.
  auto translated = [tr](types::model::EventList& page) {
    for (const auto& e : page) {
      if (e) e->Translate(tr);
    }
  };
  auto first = model.GetEventsPage(scheme, begin, end, std::nullopt, page_rows);
  if (first.err) return std::unexpected(first.err);
  translated(first.value);
  // `model` is captured by reference, so it must outlive `pages`. The first page is moved in and
  // handed over again each time `pages` is called.
  Pages pages = [&model, scheme, begin, end, translated, page_rows, limited = limit.has_value(),
                 first = std::move(first.value)](const PageSink& each) -> verrors::Error {
    if (auto err = each(first)) return err;
    // A limited history, or a first page shorter than page_rows, holds every row. Otherwise
    // `first` has at least page_rows (≥ 1) rows, so back() is there to give the (time, ID) key
    // that later pages follow.
    if (limited || first.size() < page_rows) return {};
    return model.ReadEvents(
        scheme, begin, end,
        [&](types::model::EventList page) {
          translated(page);
          return each(page);
        },
        types::model::EventKey{first.back()->Time, first.back()->ID}, page_rows);
  };
  return EventsHistory{begin, end, std::move(pages)};
}

verrors::Error DelEvents(types::model::DataModel& model, util::Time begin, util::Time end) {
  return model.ClearEvents(begin, end);
}

// For example, "WARN" is lowered to "warn", which gives {"error", "warning"}. A text that matches
// no spelling, such as "debug", gives an empty list, which selects every level.
std::vector<std::string> LevelsFrom(std::string_view level) {
  std::string lower(level);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& row : LevelTable()) {
    if (std::ranges::find(row.names, lower) != std::end(row.names)) return row.levels;
  }
  return {};
}

verrors::Result<JSONRows> ReadSystemLogs(types::model::DataModel& model, util::Time begin,
                                         util::Time end, std::string_view level,
                                         std::size_t page_rows) {
  // As in ReadEvents, a page size of 0 is raised to 1 so that a short page can end the reading.
  page_rows = std::max<std::size_t>(page_rows, 1);
  end = NowIfZero(end);
  auto levels = LevelsFrom(level);
  auto first = model.GetSystemLogPage(begin, end, levels, std::nullopt, page_rows);
  if (first.err) return std::unexpected(first.err);
  // `empty` comes from the first page alone. A later page can only exist when the first one was
  // full, so an empty first page means no rows at all.
  JSONRows out{.empty = first.value.rows.empty(), .rows = {}};
  out.rows = [&model, begin, end, levels = std::move(levels), page_rows,
              first = std::move(first.value)](const RowSink& each) -> verrors::Error {
    // Converts each entry to JSON and stops at the first error of the row sink.
    auto hand = [&each](const std::vector<types::LogEntry>& page) {
      for (const auto& e : page) {
        if (auto err = each(e.JSON())) return err;
      }
      return verrors::Error();
    };
    if (auto err = hand(first.rows)) return err;
    if (first.rows.size() < page_rows) return {};
    // The remaining pages follow the key after the first page's last row, which the data model
    // returned with that page.
    return model.ReadSystemLog(
        begin, end, levels, [&](std::vector<types::LogEntry> page) { return hand(page); },
        first.last, page_rows);
  };
  return out;
}

verrors::Result<JSONRows> ReadUsersLogs(types::model::DataModel& model, util::Time begin,
                                        util::Time end, const std::string& action,
                                        std::size_t page_rows) {
  page_rows = std::max<std::size_t>(page_rows, 1);
  end = NowIfZero(end);
  auto first = model.GetUsersLogPage(begin, end, action, std::nullopt, page_rows);
  if (first.err) return std::unexpected(first.err);
  JSONRows out{.empty = first.value.rows.empty(), .rows = {}};
  out.rows = [&model, begin, end, action, page_rows,
              first = std::move(first.value)](const RowSink& each) -> verrors::Error {
    // The journal answer never carries details.
    auto hand = [&each](const std::vector<types::UsersLogEntry>& page) {
      for (const auto& e : page) {
        util::Json j = e.JSON();
        // Details are replaced with null rather than removed, so every row keeps the same members.
        j["details"] = nullptr;
        if (auto err = each(j)) return err;
      }
      return verrors::Error();
    };
    if (auto err = hand(first.rows)) return err;
    if (first.rows.size() < page_rows) return {};
    return model.ReadUsersLog(
        begin, end, action, [&](std::vector<types::UsersLogEntry> page) { return hand(page); },
        first.last, page_rows);
  };
  return out;
}

verrors::Error DeleteSystemLogs(types::model::DataModel& model, util::Time begin, util::Time end,
                                std::string_view level) {
  // Only `end` is filled with now, and a zero `begin` is passed on as it is.
  return model.DelSystemLogList(begin, NowIfZero(end), LevelsFrom(level));
}

}  // namespace velmor::processors::api
