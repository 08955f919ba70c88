#pragma once
// The bus behind the functions of events.h; the process has one, tests make
// their own with a logger and time-outs of their choosing.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "events/events.h"
#include "events/lane.h"
#include "events/store.h"
#include "logging/channel_hook.h"
#include "logging/entry.h"
#include "logging/logger.h"
#include "types/consumer.h"
#include "types/model/data_model.h"
#include "util/channel.h"

namespace velmor::events {

struct BusOptions {
  std::size_t queue = 100;       // the bus queue
  std::size_t log_lines = 1000;  // the queue the logger's hook fills, never waiting
  std::size_t lane = 1000;       // items waiting for one consumer
  util::Duration slot = std::chrono::seconds(1);  // every hand-over
  detail::StoreOptions store;
};

class Bus {
 public:
  // `log` is the logger the bus writes to and whose lines it carries.
  explicit Bus(logging::Logger& log, BusOptions options = {});
  // Stops every worker; for tests, the process's bus lives until exit.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Starts the workers, once; items published before wait in the bus queue.
  // Without a model, events are offered but not stored. `observer` (may be
  // empty) sees every event before the consumers do. The store's writer keeps
  // the model: a write under way when the bus closes outlives its owner.
  void Start(std::shared_ptr<types::model::DataModel> model, EventObserver observer = {});
  // The same with store options of the caller's instead of the bus options' own.
  void Start(std::shared_ptr<types::model::DataModel> model, const detail::StoreOptions& store,
             EventObserver observer = {});
  // The same with the writer of events given (nothing: events are not stored).
  void Start(detail::PutEventsFunc put, EventObserver observer = {});

  void Publish(types::EventsPtr item);
  void PublishInBackground(types::EventsPtr item);
  void Notify(types::EventsPtr item);
  void AddEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
  void DelEventConsumer(const std::shared_ptr<types::Consumer>& consumer);
  void AddLogConsumer(const std::shared_ptr<types::Consumer>& consumer);
  void DelLogConsumer(const std::shared_ptr<types::Consumer>& consumer);
  BusStats Stats() const;
  // See events::Drain.
  std::size_t Drain(util::Duration bound);

 private:
  struct Subscription {
    std::shared_ptr<types::Consumer> consumer;
    std::unique_ptr<detail::Lane> lane;
  };
  using Subscriptions = std::vector<Subscription>;

  // `report` logs each delivery at debug level (event consumers).
  void Add(Subscriptions& list, const std::shared_ptr<types::Consumer>& consumer, bool report,
           bool first = false);
  void Del(Subscriptions& list, const std::shared_ptr<types::Consumer>& consumer);
  void Offer(const Subscriptions& list, const types::EventsPtr& item);
  void EventListener();
  void Dispatch(types::EventsPtr item);
  void ListenerToLog();
  void LogListener();
  void CountDropped(const types::EventsPtr& item);
  void StartWith(detail::PutEventsFunc put, const detail::StoreOptions& store,
                 EventObserver observer);

  logging::Logger& log_;
  const BusOptions options_;
  const std::shared_ptr<util::Channel<types::EventsPtr>> queue_;
  const std::shared_ptr<util::Channel<logging::Entry>> log_lines_;
  const std::shared_ptr<types::Consumer> logger_;

  std::atomic<std::uint64_t> handovers_dropped_{0};
  std::atomic<std::uint64_t> consumer_misses_{0};
  // Events taken from publishers and not yet in the store: in the background
  // lane, the bus queue or the listener's hands.
  std::atomic<std::int64_t> events_on_the_way_{0};
  std::atomic<std::uint64_t> lost_at_stop_{0};  // of those, left at Drain
  std::atomic<bool> drained_{false};
  // Taken while the listener moves an event into the store and while Drain
  // counts, so that an event counts either on its way or in the store.
  std::mutex handoff_mu_;

  std::once_flag started_;
  EventObserver observer_;                           // set once by Start, before the listener runs
  std::unique_ptr<detail::EventStore> store_owner_;  // set once by Start
  std::atomic<detail::EventStore*> store_{nullptr};  // the same, for readers on any thread
  // The logger's hook that fills log_lines_; the logger owns it for good.
  std::atomic<const logging::ChannelHook*> log_hook_{nullptr};
  detail::Lane background_;  // PublishInBackground's road to the bus queue

  // Guards both lists (in order of registration); the listener reads them,
  // Add and Del change them. Offering into a lane never waits.
  mutable std::shared_mutex consumers_mu_;
  Subscriptions event_consumers_;
  Subscriptions log_consumers_;

  std::vector<std::jthread> workers_;
};

}  // namespace velmor::events
