/*
 * Gives the data model its default paged reading: each Read method asks a page method for at most
 * rows rows after a key, hands each non-empty page to a sink, and goes on from the last row's key
 * until a short page or an error. The list methods collect every page into one list and return it
 * along with the error, so rows read before a failure are still returned. PutEvents writes events
 * one by one through PutEvent.
 */
#include "types/model/data_model.h"

#include <algorithm>

#include "types/event.h"
#include "types/log_entry.h"
#include "types/users_log_entry.h"

namespace velmor::types::model {

// A model without a statement of its own for kMaybeStored writes them as new.
Partial<std::size_t> DataModel::PutEvents(std::span<const std::shared_ptr<const Event>> events,
                                          EventWrite) {
  Partial<std::size_t> out;
  for (const auto& event : events) {
    // Stops at the first failing event; value counts the events written before it.
    if ((out.err = PutEvent(*event))) return out;
    ++out.value;
  }
  return out;
}

verrors::Error DataModel::ReadEvents(const DevicesScheme* scheme, util::Time begin, util::Time end,
                                     const EventPage& page, std::optional<EventKey> after,
                                     std::size_t rows) {
  // A rows of 0 becomes 1, so every read asks for at least one row and a short page can end the
  // loop.
  rows = std::max<std::size_t>(rows, 1);
  for (;;) {
    auto read = GetEventsPage(scheme, begin, end, after, rows);
    // A short page is the last one, so no statement is spent on finding nothing.
    const bool last = read.value.size() < rows;
    if (!read.value.empty()) {
      // The next read continues from the last event's time and ID.
      after = EventKey{read.value.back()->Time, read.value.back()->ID};
      // A sink error ends reading and is returned in place of any read error.
      if (auto err = page(std::move(read.value))) return err;
    }
    // A read error is returned only after the rows that came with it were handed on.
    if (read.err || last) return read.err;
  }
}

Partial<EventList> DataModel::GetEvents(const DevicesScheme* scheme, util::Time begin,
                                        util::Time end) {
  Partial<EventList> out;
  // This sink never fails, so out.err holds only a read error.
  out.err = ReadEvents(scheme, begin, end, [&](EventList page) {
    out.value.insert(out.value.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
    return verrors::Error();
  });
  return out;
}

namespace {

// Hands the pages that `read` gives (after a key, so many rows) to `page`
// until a short page, an error of either, as ReadEvents does.
template <typename T, typename Read>
verrors::Error ReadPages(const Read& read, const RowsSink<T>& page, std::optional<RowKey> after,
                         std::size_t rows) {
  rows = std::max<std::size_t>(rows, 1);
  for (;;) {
    Partial<RowsPage<T>> got = read(after, rows);
    const bool last = got.value.rows.size() < rows;
    if (!got.value.rows.empty()) {
      after = got.value.last;
      if (auto err = page(std::move(got.value.rows))) return err;
    }
    if (got.err || last) return got.err;
  }
}

template <typename T>
RowsSink<T> AppendTo(std::vector<T>& list) {
  // The list is captured by reference, so the sink must not outlive it.
  return [&list](std::vector<T> page) {
    list.insert(list.end(), std::make_move_iterator(page.begin()),
                std::make_move_iterator(page.end()));
    return verrors::Error();
  };
}

}  // namespace

verrors::Error DataModel::ReadUsersLog(util::Time begin, util::Time end, const std::string& action,
                                       const RowsSink<UsersLogEntry>& page,
                                       std::optional<RowKey> after, std::size_t rows) {
  return ReadPages<UsersLogEntry>(
      [&](const std::optional<RowKey>& from, std::size_t n) {
        return GetUsersLogPage(begin, end, action, from, n);
      },
      page, after, rows);
}

Partial<std::vector<UsersLogEntry>> DataModel::GetUsersLogList(util::Time begin, util::Time end,
                                                               const std::string& action) {
  Partial<std::vector<UsersLogEntry>> out;
  out.err = ReadUsersLog(begin, end, action, AppendTo(out.value));
  return out;
}

verrors::Error DataModel::ReadSystemLog(util::Time begin, util::Time end,
                                        const std::vector<std::string>& levels,
                                        const RowsSink<LogEntry>& page, std::optional<RowKey> after,
                                        std::size_t rows) {
  return ReadPages<LogEntry>(
      [&](const std::optional<RowKey>& from, std::size_t n) {
        return GetSystemLogPage(begin, end, levels, from, n);
      },
      page, after, rows);
}

Partial<std::vector<LogEntry>> DataModel::GetSystemLogList(util::Time begin, util::Time end,
                                                           const std::vector<std::string>& levels) {
  Partial<std::vector<LogEntry>> out;
  out.err = ReadSystemLog(begin, end, levels, AppendTo(out.value));
  return out;
}

}  // namespace velmor::types::model
