#pragma once
// What the event bus carries: events and log lines behind one interface.
#include <memory>
#include <string>

#include "types/event_type.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::types {

class Events {
 public:
  virtual ~Events() = default;
  // The event's message, or the log line's whole text.
  virtual std::string EventMessage() const = 0;
  // The event's kind; "log entry" for a log line.
  virtual types::EventType EventType() const = 0;
  virtual verrors::Fields Fields() const = 0;
  // The record's JSON form, as live streams send it.
  virtual util::Json JSON() const = 0;
};

// Items are shared read-only once they are handed on.
using EventsPtr = std::shared_ptr<const Events>;

}  // namespace velmor::types
