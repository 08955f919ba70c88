#include "events/events.h"

#include "events/bus.h"
#include "logging/registry.h"

namespace velmor::events {
namespace {

// Made on first use and never destroyed: publishers and the logger's hook may
// run until the process ends. Items published before Init wait in its queue.
Bus& Global() {
  static Bus* bus = new Bus(logging::Main());
  return *bus;
}

}  // namespace

void Init(std::shared_ptr<types::model::DataModel> model, std::size_t backlog,
          EventObserver observer) {
  detail::StoreOptions store;
  store.backlog = backlog;
  Global().Start(std::move(model), store, std::move(observer));
}
void Publish(types::EventsPtr item) { Global().Publish(std::move(item)); }
void PublishInBackground(types::EventsPtr item) { Global().PublishInBackground(std::move(item)); }
void Notify(types::EventsPtr item) { Global().Notify(std::move(item)); }
void AddEventConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Global().AddEventConsumer(consumer);
}
void DelEventConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Global().DelEventConsumer(consumer);
}
void AddLogConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Global().AddLogConsumer(consumer);
}
void DelLogConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Global().DelLogConsumer(consumer);
}
BusStats Stats() { return Global().Stats(); }
std::size_t Drain(util::Duration bound) { return Global().Drain(bound); }

}  // namespace velmor::events
