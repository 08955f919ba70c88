#pragma once
// The alarm list of the service: the state of every point that has raised an
// alarm, changed by the events on the bus and by operators, the same for
// every operator and kept in the database so that a restart finds it again.
//
// Events and requests change the list in memory at once; a writer of its own
// stores the changed points (retrying while the database is away), and a
// watcher takes off the shelves that ran out. Acknowledgements, shelving and
// expiries go to the journal and, as a Notice, to the live streams.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "types/alarm.h"
#include "types/event.h"
#include "types/model/data_model.h"
#include "types/users_log_entry.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::alarms {

// The longest shelf.
inline constexpr util::Duration kMaxShelve = std::chrono::hours(24);

// An operator's acknowledgement: the listed points, or every alarm (`all`),
// as the operator's page showed them up to its newest event (`up_to`).
struct AckRequest {
  std::vector<types::AlarmPoint> points{};
  bool all = false;
  util::Time up_to{};
  std::string comment{};
  std::string user{};
};

// Where the news of the list go; the process uses the bus and the journal.
struct Outlets {
  std::function<void(types::EventsPtr)> notify{};
  std::function<void(types::UsersLogEntry)> journal{};
};

struct Options {
  util::Duration first_pause = std::chrono::seconds(1);  // after a failed write
  util::Duration last_pause = std::chrono::seconds(8);   // pauses double up to this
  // The watcher looks at the shelves at least this often, so that a clock
  // set forward ends them in time.
  util::Duration expiry_check = std::chrono::seconds(1);
  std::size_t batch = 500;  // points written together at most
};

class Alarms {
 public:
  // Without a model the list is kept in memory only. The writer keeps the
  // model: a write under way at the end of the process outlives its owner.
  Alarms(std::shared_ptr<types::model::DataModel> model, Outlets outlets, Options options = {});
  // Stops the workers; changes not yet stored stay unstored.
  ~Alarms();
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;

  // Reads the stored state; called once, before Start and before events come.
  verrors::Error Load();
  // Starts the writer and the shelf watcher, once.
  void Start();

  // The bus observer: the event's change, in memory; never waits on I/O.
  void OnEvent(const types::Event& event);

  // The listed alarms (active, or cleared and unacknowledged), newest
  // activation first.
  std::vector<types::Alarm> List() const;
  // Of those, the ones that raise an unacknowledged alarm at `now` (not shelved).
  std::size_t Unacknowledged(const util::Time& now) const;
  // Every point shelved at `now`, listed or not (a shelf outlasts the alarm
  // it holds back, and may be put on a point that never raised one), the
  // shelf that ends first first.
  std::vector<types::Alarm> Shelves(const util::Time& now) const;

  // Acknowledges the named or all alarms activated at or before the
  // request's `up_to`; returns those it acknowledged.
  std::vector<types::Alarm> Acknowledge(const AckRequest& request);
  // Shelves the point (known or not) until `until`; returns its alarm.
  types::Alarm Shelve(const types::AlarmPoint& point, util::Time until, const std::string& reason,
                      const std::string& user);
  // Takes the shelf off; nothing when the point is not shelved.
  std::optional<types::Alarm> Unshelve(const types::AlarmPoint& point, const std::string& user);
  // Takes off every shelf that ends by `now`; the watcher calls it.
  void ExpireShelves(const util::Time& now);
  // The first poll of a device's port (after a start, or when the device is
  // made anew) found these points' conditions off. A change is published
  // only when a condition differs from the port's last state, and a new port
  // starts with none, so the end of an alarm that came while nobody polled
  // raises no event: its listed alarm clears here. Returns those cleared.
  std::vector<types::Alarm> ClearAtFirstPoll(std::span<const types::AlarmPoint> points,
                                             util::Time at);
  // Clears every active point that `removed` names: its circle or device left
  // the scheme, so no poll will ever clear it. Each stays listed until an
  // operator acknowledges it. Returns those cleared.
  std::vector<types::Alarm> ClearRemoved(
      const std::function<bool(const types::AlarmPoint&)>& removed, util::Time at);

  // Waits at most `bound` until every change made before the call is
  // stored; true when it is (always without a model).
  bool Flush(util::Duration bound);

 private:
  using Map = std::map<types::AlarmPoint, types::Alarm>;
  // Marks the point changed for the writer; with mu_ held.
  void ChangedLocked(const types::AlarmPoint& point);
  // Clears the active points `pick` names and tells the pages, as `action`.
  std::vector<types::Alarm> ClearWhere(const std::function<bool(const types::AlarmPoint&)>& pick,
                                       util::Time at, std::string_view action);
  void Announce(std::string_view action, std::string_view journal_action, const std::string& user,
                util::Time time, std::vector<types::Alarm> alarms, const std::string& details);
  void Writer(const std::stop_token& stop);
  void Watcher(const std::stop_token& stop);
  // Takes the next changed points to store; nothing when stopped.
  std::vector<types::Alarm> NextWrite(const std::stop_token& stop, std::uint64_t& version);

  const std::shared_ptr<types::model::DataModel> model_;
  const Outlets outlets_;
  const Options options_;

  mutable std::mutex mu_;  // guards the members up to the workers
  std::condition_variable_any changed_;
  Map alarms_;
  std::set<types::AlarmPoint> dirty_;  // changed and not yet stored
  std::uint64_t version_ = 0;          // counts changes
  std::uint64_t stored_version_ = 0;   // every change up to it is stored
  std::once_flag started_;

  std::jthread writer_;  // last: they stop and join before the members above go
  std::jthread watcher_;
};

// The process's list: made from the data model and loaded, then started.
verrors::Error Init(std::shared_ptr<types::model::DataModel> model);
// The process's list; nullptr before Init.
Alarms* Get();
// The bus observer of the process's list (does nothing before Init).
events::EventObserver Observer();

// Which points a removal takes away: those of the circle, or of one of its
// devices (and that device's ports).
bool OfCircle(const types::AlarmPoint& point, std::string_view circle_id);
bool OfDevice(const types::AlarmPoint& point, std::string_view circle_id, std::uint8_t device_id);

}  // namespace velmor::processors::alarms
