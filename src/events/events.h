#pragma once
// The event bus: the one road by which events and log lines reach their
// readers. Publishers hand items over; the bus stores events in the database
// and offers every item to the consumers registered for its kind.
//
// The bus accepts items from Init on; consumers may register at any time.
// No call here blocks its caller for longer than 1 s.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "types/consumer.h"
#include "types/events.h"
#include "util/time.h"

namespace velmor::types {
class Event;
}
namespace velmor::types::model {
class DataModel;
}

namespace velmor::events {

// Sees each event once, completed, on the bus listener before the event is
// offered to the consumers, so that what a consumer is shown already counts.
// It must return at once: it holds up every later event.
using EventObserver = std::function<void(const types::Event&)>;

// Events the store keeps while the database is away, unless told otherwise.
inline constexpr std::size_t kDefaultBacklog = 10000;

// Makes the bus and starts its workers: the bus listener, the event store
// writer (with its backlog of at most `backlog` events while the database is
// away), the built-in "logger" consumer and the log-line listener fed by the
// main logger. Called once, before the scheme starts, so that events of the
// first discovery are kept. `observer` (may be empty) sees every event before
// the consumers do.
void Init(std::shared_ptr<types::model::DataModel> model, std::size_t backlog = kDefaultBacklog,
          EventObserver observer = {});

// Hands the item to the bus, waiting at most 1 s; logs and drops it on
// time-out. Never fails towards the caller. Items published before Init are
// dropped the same way.
void Publish(types::EventsPtr item);
// Publish on a short-lived worker, so a slow bus never holds the caller.
void PublishInBackground(types::EventsPtr item);
// Offers a message that is no event (nothing stores it) to the event
// consumers, the live streams among them; never waits.
void Notify(types::EventsPtr item);

// Consumers of events and of log lines, in order of registration. Removing a
// consumer that is not registered changes nothing.
void AddEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
void DelEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
void AddLogConsumer(const std::shared_ptr<types::Consumer>& consumer);
void DelLogConsumer(const std::shared_ptr<types::Consumer>& consumer);

// Counters of the bus since the start of the process, cheap to read.
struct BusStats {
  std::uint64_t events_stored = 0;      // events written to the database
  std::uint64_t store_failures = 0;     // failed writes; each event is tried again
  std::uint64_t events_lost = 0;        // dropped from the full store backlog or left at Drain
  std::uint64_t handovers_dropped = 0;  // items the bus queue did not take within 1 s
  std::uint64_t consumer_misses = 0;    // items a consumer did not take within 1 s
  std::uint64_t log_lines_dropped = 0;  // main-log lines the full log-line queue did not take
  std::size_t backlog = 0;              // events waiting to be stored
};
BusStats Stats();

// At the end of a stop, once the scheme has stopped: waits at most `bound`
// for the events on their way (in the background lane, the bus queue and
// the store's backlog) to be stored, then stops storing. Logs one line with
// the count of events left unstored, counts them in events_lost and returns
// the count. Without a database, and on every later call, returns 0 at once.
std::size_t Drain(util::Duration bound);

}  // namespace velmor::events
