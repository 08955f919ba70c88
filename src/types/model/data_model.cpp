#include "types/model/data_model.h"

#include <algorithm>

#include "types/event.h"

namespace velmor::types::model {

Partial<std::size_t> DataModel::PutEvents(std::span<const std::shared_ptr<const Event>> events) {
  Partial<std::size_t> out;
  for (const auto& event : events) {
    if ((out.err = PutEvent(*event))) return out;
    ++out.value;
  }
  return out;
}

verrors::Error DataModel::ReadEvents(const DevicesScheme* scheme, util::Time begin, util::Time end,
                                     const EventPage& page, std::optional<EventKey> after,
                                     std::size_t rows) {
  rows = std::max<std::size_t>(rows, 1);
  for (;;) {
    auto read = GetEventsPage(scheme, begin, end, after, rows);
    // A short page is the last one, so no statement is spent on finding nothing.
    const bool last = read.value.size() < rows;
    if (!read.value.empty()) {
      after = EventKey{read.value.back()->Time, read.value.back()->ID};
      if (auto err = page(std::move(read.value))) return err;
    }
    if (read.err || last) return read.err;
  }
}

Partial<EventList> DataModel::GetEvents(const DevicesScheme* scheme, util::Time begin,
                                        util::Time end) {
  Partial<EventList> out;
  out.err = ReadEvents(scheme, begin, end, [&](EventList page) {
    out.value.insert(out.value.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
    return verrors::Error();
  });
  return out;
}

}  // namespace velmor::types::model
