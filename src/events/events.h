#pragma once
// The event bus: the one road by which events and log lines reach their
// readers. Publishers hand items over; the bus stores events in the database
// and offers every item to the consumers registered for its kind.
//
// The bus accepts items from Init on; consumers may register at any time.
// No call here blocks its caller for longer than 1 s.
#include <memory>

#include "types/consumer.h"
#include "types/events.h"

namespace velmor::types::model {
class DataModel;
}

namespace velmor::events {

// Makes the bus and starts its workers: the bus listener, the event store
// writer (with its backlog while the database is away), the built-in "logger"
// consumer and the log-line listener fed by the main logger. Called once,
// before the scheme starts, so that events of the first discovery are kept.
void Init(types::model::DataModel* model);

// Hands the item to the bus, waiting at most 1 s; logs and drops it on
// time-out. Never fails towards the caller. Items published before Init are
// dropped the same way.
void Publish(types::EventsPtr item);
// Publish on a short-lived worker, so a slow bus never holds the caller.
void PublishInBackground(types::EventsPtr item);

// Consumers of events and of log lines, in order of registration. Removing a
// consumer that is not registered changes nothing.
void AddEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
void DelEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
void AddLogConsumer(const std::shared_ptr<types::Consumer>& consumer);
void DelLogConsumer(const std::shared_ptr<types::Consumer>& consumer);

}  // namespace velmor::events
