/*
 * Routes published items through one queue to a listener thread, which separates log lines from
 * events. Each event is completed once, then handed to the store, the observer and each event
 * consumer's lane. A second thread feeds log lines from the logger's hook back onto the queue, and
 * those go only to log consumers. A third thread writes the events that reach the built-in logger
 * consumer to the log. events_on_the_way_ counts events from publishing until they are stored or
 * dropped, and Drain uses it to wait at stop and count losses. Nothing is dispatched before Start,
 * and only the first Start call takes effect.
 */
#include "events/bus.h"

#include <algorithm>

#include "events/log_consumer.h"
#include "logging/channel_hook.h"
#include "recovery/recovery.h"
#include "types/event.h"
#include "types/log_entry.h"

namespace velmor::events {
namespace {

// How often Drain looks whether the events are stored.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

// Events and log entries share the queue; only events are counted in events_on_the_way_ and
// stored.
bool IsEvent(const types::EventsPtr& item) {
  return dynamic_cast<const types::Event*>(item.get()) != nullptr;
}

}  // namespace

using types::EventsPtr;

// The background lane feeds the same queue, and an item it reports missed is counted dropped just
// like a failed Publish.
Bus::Bus(logging::Logger& log, BusOptions options)
    : log_(log),
      options_(options),
      queue_(std::make_shared<util::Channel<EventsPtr>>(options.queue)),
      log_lines_(std::make_shared<util::Channel<logging::Entry>>(options.log_lines)),
      logger_(std::make_shared<types::Consumer>(detail::kLoggerConsumer)),
      background_("bus-background", queue_, options.lane, options.slot,
                  {.delivered =
                       [this](const EventsPtr& item) {
                         if (log_.IsLevelEnabled(logging::Level::kDebug)) {
                           log_.WithFields(item->Fields()).Debug("Has new event");
                         }
                       },
                   .missed = [this](const EventsPtr& item) { CountDropped(item); }}) {}

Bus::~Bus() {
  // Closed queues end the listeners and make the logger's hook return at once.
  log_lines_->Close();
  queue_->Close();
  logger_->Queue().Close();
  // Workers are released only after every queue is closed, because each listener loops until its
  // Receive fails.
  workers_.clear();
  std::unique_lock lock(consumers_mu_);
  event_consumers_.clear();
  log_consumers_.clear();
}

void Bus::Start(std::shared_ptr<types::model::DataModel> model, EventObserver observer) {
  Start(std::move(model), options_.store, std::move(observer));
}

void Bus::Start(std::shared_ptr<types::model::DataModel> model, const detail::StoreOptions& store,
                EventObserver observer) {
  // Without a model no store is made. Events are still dispatched, and each leaves
  // events_on_the_way_ at once because store_ stays null.
  if (!model) return StartWith(detail::PutEventsFunc(), store, std::move(observer));
  StartWith([model = std::move(model)](
                std::span<const detail::EventPtr> events,
                types::model::EventWrite write) { return model->PutEvents(events, write); },
            store, std::move(observer));
}

void Bus::Start(detail::PutEventsFunc put, EventObserver observer) {
  StartWith(std::move(put), options_.store, std::move(observer));
}

void Bus::StartWith(detail::PutEventsFunc put, const detail::StoreOptions& store,
                    EventObserver observer) {
  // Later Start calls, whatever their model or observer, are ignored.
  std::call_once(started_, [&] {
    observer_ = std::move(observer);
    if (put) {
      store_owner_ = std::make_unique<detail::EventStore>(std::move(put), log_, store);
      // store_ is set only once the store exists, and Dispatch, Drain and Stats reach the store
      // through it.
      store_.store(store_owner_.get());
    }
    workers_.push_back(recovery::GoStoppable(recovery::Guard::kRestart, "bus-listener",
                                             [this](std::stop_token) { EventListener(); }));
    workers_.push_back(recovery::GoStoppable(recovery::Guard::kRecover, "bus-logger",
                                             [this](std::stop_token) { ListenerToLog(); }));
    // The logger consumer goes to the front of the event list and logs each delivery.
    Add(event_consumers_, logger_, true, true);
    auto hook = std::make_shared<logging::ChannelHook>(log_lines_);
    // Kept as a raw pointer so Stats can read the hook's drop count.
    log_hook_.store(hook.get());
    log_.AddHook(std::move(hook));
    workers_.push_back(recovery::GoStoppable(recovery::Guard::kRestart, "bus-log-lines",
                                             [this](std::stop_token) { LogListener(); }));
  });
}

void Bus::Publish(EventsPtr item) {
  if (!item) return;
  // Counted before the hand-over: the listener may take it at once.
  if (IsEvent(item)) events_on_the_way_.fetch_add(1);
  // If Send fails, CountDropped takes back the increment above, so the counter nets to zero.
  if (queue_->Send(item, options_.slot) != util::ChannelStatus::kOk) {
    CountDropped(item);
    return;
  }
  if (log_.IsLevelEnabled(logging::Level::kDebug)) {
    log_.WithFields(item->Fields()).Debug("Has new event");
  }
}

// Counts like Publish, but the hand-over runs on the background lane, which reports a miss through
// CountDropped.
void Bus::PublishInBackground(EventsPtr item) {
  if (!item) return;
  if (IsEvent(item)) events_on_the_way_.fetch_add(1);
  background_.Offer(std::move(item));
}

void Bus::Notify(EventsPtr item) {
  // Goes straight to the event consumers, skipping the queue, the store, the observer, the
  // on-the-way count and FillFromReferences.
  if (item) Offer(event_consumers_, item);
}

void Bus::CountDropped(const EventsPtr& item) {
  // Undoes the increment for an event so that Drain does not wait for an item that never reached
  // the queue.
  handovers_dropped_.fetch_add(1, std::memory_order_relaxed);
  if (IsEvent(item)) events_on_the_way_.fetch_sub(1);
  log_.WithFields(item->Fields()).Error("Unable to add event by timeout");
}

void Bus::AddEventConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Add(event_consumers_, consumer, true);
}
void Bus::DelEventConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Del(event_consumers_, consumer);
}
void Bus::AddLogConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Add(log_consumers_, consumer, false);
}
void Bus::DelLogConsumer(const std::shared_ptr<types::Consumer>& consumer) {
  Del(log_consumers_, consumer);
}

void Bus::Add(Subscriptions& list, const std::shared_ptr<types::Consumer>& consumer, bool report,
              bool first) {
  if (!consumer) return;
  // Every lane counts its misses. Only consumers added with report log each delivery, and log
  // consumers are added without it because that line would return through the hook as another log
  // line.
  detail::Lane::Reports reports{.delivered = nullptr, .missed = [this](const EventsPtr&) {
                                  consumer_misses_.fetch_add(1, std::memory_order_relaxed);
                                }};
  if (report) {
    reports.delivered = [this, name = consumer->Name()](const EventsPtr& item) {
      if (log_.IsLevelEnabled(logging::Level::kDebug)) {
        log_.WithFields(item->Fields())
            .WithField("consumer", name)
            .Debug("Event publish for consumer");
      }
    };
  }
  // The lane holds the consumer through its queue, so the queue outlives every hand-over.
  detail::Lane::Target target(consumer, &consumer->Queue());
  auto lane = std::make_unique<detail::Lane>("bus-to-" + consumer->Name(), std::move(target),
                                             options_.lane, options_.slot, std::move(reports));
  std::unique_lock lock(consumers_mu_);
  // With first, the consumer goes ahead of those already subscribed, and Offer walks the list in
  // order.
  list.insert(first ? list.begin() : list.end(), Subscription{consumer, std::move(lane)});
}

void Bus::Del(Subscriptions& list, const std::shared_ptr<types::Consumer>& consumer) {
  Subscriptions removed;
  {
    std::unique_lock lock(consumers_mu_);
    // stable_partition keeps the order of the remaining subscriptions and moves every match, so a
    // consumer added twice is removed entirely.
    auto gone = std::ranges::stable_partition(
        list, [&](const Subscription& s) { return s.consumer != consumer; });
    std::move(gone.begin(), gone.end(), std::back_inserter(removed));
    list.erase(gone.begin(), gone.end());
  }
  // Outside the lock: a lane ends after its current hand-over (at most one
  // slot), and no item reaches the consumer once this returns.
  removed.clear();
}

void Bus::Offer(const Subscriptions& list, const EventsPtr& item) {
  // Several offers may run at once under the shared lock, while Add and Del wait for them.
  std::shared_lock lock(consumers_mu_);
  for (const auto& s : list) s.lane->Offer(item);
}

void Bus::EventListener() {
  while (auto item = queue_->Receive()) Dispatch(std::move(*item));
}

void Bus::Dispatch(EventsPtr item) {
  const auto* event = dynamic_cast<const types::Event*>(item.get());
  if (!event) {
    // A log line. Nothing here may log: the line would come round again.
    Offer(log_consumers_, item);
    return;
  }
  // Complete the event once, before anyone reads it: the store and every
  // consumer share it read-only from here on.
  auto complete = std::make_shared<types::Event>(*event);
  // FillFromReferences works on a private copy, so the published object is never changed.
  complete->FillFromReferences();
  std::shared_ptr<const types::Event> shared = std::move(complete);
  {
    // The lock makes Add plus the decrement a single step against Drain's Close plus read, so each
    // event is counted once, either as stored or as lost.
    std::lock_guard lock(handoff_mu_);
    auto* store = store_.load();
    // Refused by a closed store: Drain has counted it on its way.
    if (!store || store->Add(shared)) events_on_the_way_.fetch_sub(1);
  }
  // The observer runs on the listener thread before consumers get the event, so a slow observer
  // delays every later item.
  if (observer_) observer_(*shared);
  Offer(event_consumers_, shared);
}

void Bus::ListenerToLog() {
  while (auto item = logger_->Queue().Receive()) detail::LogEvent(log_, **item);
}

void Bus::LogListener() {
  while (auto entry = log_lines_->Receive()) {
    // Log lines share the main queue with events; a failed Send counts as a dropped hand-over.
    EventsPtr line = std::make_shared<types::LogEntry>(types::NewLogEntry(*entry));
    if (queue_->Send(line, options_.slot) != util::ChannelStatus::kOk) CountDropped(line);
  }
}

std::size_t Bus::Drain(util::Duration bound) {
  auto* store = store_.load();
  // With no store, or on a second call, there is nothing to wait for and the result is 0.
  if (!store || drained_.exchange(true)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 20 ms until no event is in flight and the store's backlog is empty, or the bound
  // passes; a bound of 1 s allows about 50 polls.
  while (events_on_the_way_.load() > 0 || store->Counters().backlog > 0) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kDrainPoll);
  }
  std::size_t left = 0;
  {
    std::lock_guard lock(handoff_mu_);
    // Close returns what the store still held, and the events still on the way are added to it as
    // lost.
    left = store->Close();
    const auto on_the_way =
        static_cast<std::size_t>(std::max<std::int64_t>(events_on_the_way_.load(), 0));
    lost_at_stop_.fetch_add(on_the_way, std::memory_order_relaxed);
    left += on_the_way;
  }
  auto line = log_.WithField("count", left);
  if (left == 0) {
    line.Info("Every event stored at stop");
  } else {
    line.Errorf("Events not stored at stop: %d", left);
  }
  return left;
}

BusStats Bus::Stats() const {
  BusStats s;
  // Store counters stay zero when Start ran without a store.
  if (const auto* store = store_.load()) {
    const auto c = store->Counters();
    s.events_stored = c.stored;
    s.store_failures = c.failures;
    s.events_lost = c.lost + lost_at_stop_.load(std::memory_order_relaxed);
    s.backlog = c.backlog;
  }
  if (const auto* hook = log_hook_.load()) s.log_lines_dropped = hook->Dropped();
  s.handovers_dropped = handovers_dropped_.load(std::memory_order_relaxed);
  s.consumer_misses = consumer_misses_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace velmor::events
