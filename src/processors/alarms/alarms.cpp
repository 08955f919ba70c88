/*
 * Keeps the alarm list as a map from point to alarm, guarded by mu_ and changed by bus events,
 * operator requests and shelf expiry. Every change goes through ChangedLocked, which counts it in
 * version_, marks the point dirty and wakes changed_. The writer thread stores batches of dirty
 * points through the model and advances stored_version_, which Flush waits on, while a watcher
 * thread expires shelves. Announce sends notices and journal entries after mu_ is released.
 */
#include "processors/alarms/alarms.h"

#include <algorithm>
#include <atomic>

#include "logging/registry.h"
#include "processors/alarms/notice.h"
#include "processors/alarms/point.h"
#include "processors/alarms/state.h"
#include "processors/userslog/userslog.h"
#include "recovery/recovery.h"

namespace velmor::processors::alarms {
namespace {

util::Json PointList(const std::vector<types::Alarm>& alarms) {
  util::Json list = util::Json::array();
  for (const auto& a : alarms) list.push_back(a.Point.JSON());
  return list;
}

}  // namespace

Alarms::Alarms(std::shared_ptr<types::model::DataModel> model, Outlets outlets, Options options)
    : model_(std::move(model)), outlets_(std::move(outlets)), options_(options) {}

// Assigning an empty jthread requests stop on the running thread and joins it. So the writer, then
// the watcher, end here while every member they use is still alive.
Alarms::~Alarms() {
  writer_ = {};
  watcher_ = {};
}

// Without a model there is nothing to read. Stored rows replace any entry of the same point and
// are not marked dirty, so loading writes nothing back.
verrors::Error Alarms::Load() {
  if (!model_) return {};
  auto stored = model_->GetAlarms();
  if (stored.err) return stored.err;
  std::lock_guard lock(mu_);
  for (auto& a : stored.value) alarms_.insert_or_assign(a.Point, std::move(a));
  return {};
}

void Alarms::Start() {
  std::call_once(started_, [this] {
    if (model_) {
      writer_ = recovery::GoStoppable(recovery::Guard::kRestart, "alarms-store",
                                      [this](const std::stop_token& stop) { Writer(stop); });
    }
    watcher_ = recovery::GoStoppable(recovery::Guard::kRestart, "alarms-shelves",
                                     [this](const std::stop_token& stop) { Watcher(stop); });
  });
}

// version_ counts every change even without a model, but dirty_ fills only when a writer exists to
// drain it.
void Alarms::ChangedLocked(const types::AlarmPoint& point) {
  ++version_;
  if (model_) dirty_.insert(point);
  changed_.notify_all();
}

void Alarms::OnEvent(const types::Event& event) {
  const auto change = FromEvent(event);
  if (!change) return;
  const bool activation = std::holds_alternative<Activate>(change->input);
  std::lock_guard lock(mu_);
  auto it = alarms_.find(change->point);
  // A point is listed from its first activation on.
  if (it == alarms_.end()) {
    // A clear or any other input for a point never activated is dropped, so no entry appears.
    if (!activation) return;
    it = alarms_.emplace(change->point, types::Alarm{.Point = change->point}).first;
  }
  auto& alarm = it->second;
  const auto next = Next(alarm.State, change->input);
  // An input that leaves the state as it is changes nothing, so it neither bumps the version nor
  // wakes the writer.
  if (next == alarm.State) return;
  alarm.State = next;
  // Device details come only with an activation, so a cleared alarm keeps the message it was
  // raised with.
  if (activation) {
    alarm.Message = event.Message;
    alarm.DeviceType = event.DeviceType;
    alarm.DeviceDescription = event.DeviceDescription;
    alarm.DeviceTag = event.DeviceTag;
  }
  ChangedLocked(alarm.Point);
}

std::vector<types::Alarm> Alarms::ClearWhere(
    const std::function<bool(const types::AlarmPoint&)>& pick, util::Time at,
    std::string_view action) {
  // Copies of the cleared alarms are taken under the lock and announced after it is released, so
  // the outlets never run while mu_ is held.
  std::vector<types::Alarm> cleared;
  {
    std::lock_guard lock(mu_);
    for (auto& [point, alarm] : alarms_) {
      if (!alarm.State.Active || !pick(point)) continue;
      alarm.State = Next(alarm.State, Clear{at});
      ChangedLocked(point);
      cleared.push_back(alarm);
    }
  }
  // No operator acted on the alarms, so nothing goes to the journal; the
  // pages learn it.
  if (!cleared.empty()) Announce(action, {}, {}, at, cleared, {});
  return cleared;
}

std::vector<types::Alarm> Alarms::ClearAtFirstPoll(std::span<const types::AlarmPoint> points,
                                                   util::Time at) {
  return ClearWhere(
      [&](const types::AlarmPoint& p) { return std::ranges::find(points, p) != points.end(); }, at,
      kNoticeClearedAtFirstPoll);
}

std::vector<types::Alarm> Alarms::ClearRemoved(
    const std::function<bool(const types::AlarmPoint&)>& removed, util::Time at) {
  return ClearWhere(removed, at, kNoticeClearedRemoved);
}

std::vector<types::Alarm> Alarms::List() const {
  std::vector<types::Alarm> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [point, alarm] : alarms_) {
      if (alarm.State.Listed()) out.push_back(alarm);
    }
  }
  // Newest activation comes first, and stable_sort keeps the map's point order among equal
  // activation times.
  std::ranges::stable_sort(out, std::greater<>(),
                           [](const types::Alarm& a) { return a.State.ActivatedAt; });
  return out;
}

std::vector<types::Alarm> Alarms::Shelves(const util::Time& now) const {
  std::vector<types::Alarm> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [point, alarm] : alarms_) {
      if (alarm.State.Shelved(now)) out.push_back(alarm);
    }
  }
  std::ranges::stable_sort(out, std::less<>(),
                           [](const types::Alarm& a) { return a.State.ShelvedUntil; });
  return out;
}

std::size_t Alarms::Unacknowledged(const util::Time& now) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      alarms_, [&](const auto& entry) { return entry.second.State.Unacknowledged(now); }));
}

std::vector<types::Alarm> Alarms::Acknowledge(const AckRequest& request) {
  const auto now = util::Time::Now();
  // One time and one input serve every alarm of the request, so all alarms are judged against the
  // same now and up_to.
  const Input input = alarms::Acknowledge{
      .at = now, .up_to = request.up_to, .user = request.user, .comment = request.comment};
  std::vector<types::Alarm> done;
  {
    std::lock_guard lock(mu_);
    const auto apply = [&](types::Alarm& alarm) {
      const auto next = Next(alarm.State, input);
      if (next == alarm.State) return;
      alarm.State = next;
      ChangedLocked(alarm.Point);
      done.push_back(alarm);
    };
    if (request.all) {
      // What the page counts: a shelved alarm is acknowledged only by name.
      for (auto& [point, alarm] : alarms_) {
        if (!alarm.State.Shelved(now)) apply(alarm);
      }
    } else {
      // Named points not in the list are skipped, and the result holds only alarms whose state
      // changed.
      for (const auto& point : request.points) {
        if (auto it = alarms_.find(point); it != alarms_.end()) apply(it->second);
      }
    }
  }
  if (!done.empty()) {
    util::Json details = {{"points", PointList(done)},
                          {"up_to", request.up_to.Format()},
                          {"comment", request.comment}};
    Announce(kNoticeAcknowledged, types::kActionAlarmAcknowledge, request.user, now, done,
             util::Dump(details));
  }
  return done;
}

types::Alarm Alarms::Shelve(const types::AlarmPoint& point, util::Time until,
                            const std::string& reason, const std::string& user) {
  types::Alarm shelved;
  {
    std::lock_guard lock(mu_);
    // try_emplace creates an entry for a point that never raised an alarm, so a shelf can wait for
    // it. The change is marked even when Next leaves the state as it was.
    auto& alarm = alarms_.try_emplace(point, types::Alarm{.Point = point}).first->second;
    alarm.State = Next(alarm.State, alarms::Shelve{.until = until, .reason = reason, .user = user});
    ChangedLocked(point);
    shelved = alarm;
  }
  util::Json details = {
      {"point", point.JSON()}, {"until", shelved.State.ShelvedUntil.Format()}, {"reason", reason}};
  Announce(kNoticeShelved, types::kActionAlarmShelve, user, util::Time::Now(), {shelved},
           util::Dump(details));
  return shelved;
}

std::optional<types::Alarm> Alarms::Unshelve(const types::AlarmPoint& point,
                                             const std::string& user) {
  types::Alarm unshelved;
  {
    std::lock_guard lock(mu_);
    auto it = alarms_.find(point);
    // A zero ShelvedUntil counts as not shelved, which means no state change and no notice.
    if (it == alarms_.end() || it->second.State.ShelvedUntil.IsZero()) return std::nullopt;
    it->second.State = Next(it->second.State, alarms::Unshelve{});
    ChangedLocked(point);
    unshelved = it->second;
  }
  Announce(kNoticeUnshelved, types::kActionAlarmUnshelve, user, util::Time::Now(), {unshelved},
           util::Dump(util::Json{{"point", point.JSON()}}));
  return unshelved;
}

void Alarms::ExpireShelves(const util::Time& now) {
  struct Expired {
    types::Alarm alarm;
    types::AlarmState before;
  };
  std::vector<Expired> expired;
  {
    std::lock_guard lock(mu_);
    for (auto& [point, alarm] : alarms_) {
      const auto next = Next(alarm.State, Expire{now});
      if (next == alarm.State) continue;
      // The copy is taken before the state changes, so `before` keeps the old end, reason and
      // shelving user for the details. The copy's state is then brought up to date.
      expired.push_back({.alarm = alarm, .before = alarm.State});
      alarm.State = next;
      expired.back().alarm.State = next;
      ChangedLocked(point);
    }
  }
  for (const auto& e : expired) {
    util::Json details = {{"point", e.alarm.Point.JSON()},
                          {"until", e.before.ShelvedUntil.Format()},
                          {"reason", e.before.ShelveReason}};
    // The expiry is journaled under the user who shelved the point, and not journaled at all when
    // that name is empty.
    Announce(kNoticeShelveExpired, types::kActionAlarmShelveExpired, e.before.ShelvedBy, now,
             {e.alarm}, util::Dump(details));
  }
}

void Alarms::Announce(std::string_view action, std::string_view journal_action,
                      const std::string& user, util::Time time, std::vector<types::Alarm> alarms,
                      const std::string& details) {
  // An empty user means no operator acted, which keeps system clears out of the journal.
  if (outlets_.journal && !user.empty()) {
    types::UsersLogEntry entry;
    entry.Timestamp = time;
    entry.Action = std::string(journal_action);
    entry.Details.assign(details.begin(), details.end());
    entry.UserName = user;
    if (alarms.size() == 1) {
      entry.CircleID = alarms.front().Point.CircleID;
      entry.DeviceID = alarms.front().Point.DeviceID;
      entry.PortID = alarms.front().Point.PortID;
    }
    outlets_.journal(std::move(entry));
  }
  if (outlets_.notify)
    outlets_.notify(std::make_shared<Notice>(action, user, time, std::move(alarms)));
}

bool Alarms::Flush(util::Duration bound) {
  if (!model_) return true;
  std::unique_lock lock(mu_);
  // The target is the change count at the call. Example: with version_ at 7 and stored_version_ at
  // 5, Flush waits until a write covering changes 6 and 7 succeeds, and returns false if `bound`
  // passes first.
  const auto target = version_;
  return changed_.wait_for(lock, bound, [&] { return stored_version_ >= target; });
}

std::vector<types::Alarm> Alarms::NextWrite(const std::stop_token& stop, std::uint64_t& version) {
  std::unique_lock lock(mu_);
  // The wait returns false when stop is requested before any point is dirty; the empty result then
  // tells Writer to check stop.
  if (!changed_.wait(lock, stop, [&] { return !dirty_.empty(); })) return {};
  std::vector<types::Alarm> rows;
  // A batch of 0 is taken as 1, so each call makes progress.
  while (!dirty_.empty() && rows.size() < std::max<std::size_t>(options_.batch, 1)) {
    const auto point = dirty_.extract(dirty_.begin()).value();
    if (auto it = alarms_.find(point); it != alarms_.end()) rows.push_back(it->second);
  }
  // Only a write that takes every waiting change stores everything up to now.
  version = dirty_.empty() ? version_ : stored_version_;
  return rows;
}

void Alarms::Writer(const std::stop_token& stop) {
  auto& log = logging::Main();
  util::Duration pause = options_.first_pause;
  while (!stop.stop_requested()) {
    std::uint64_t version = 0;
    const auto rows = NextWrite(stop, version);
    if (rows.empty()) {
      if (stop.stop_requested()) return;
      continue;
    }
    // The database write runs outside mu_, so events and requests never wait on it.
    const auto err = model_->PutAlarms(rows);
    std::unique_lock lock(mu_);
    if (!err) {
      // max keeps stored_version_ from going back, and the notify wakes Flush waiters.
      stored_version_ = std::max(stored_version_, version);
      pause = options_.first_pause;
      changed_.notify_all();
      continue;
    }
    // Written again with whatever changed meanwhile.
    for (const auto& a : rows) dirty_.insert(a.Point);
    lock.unlock();
    auto entry = log.WithField("alarms", rows.size());
    if (const auto* v = err.AsVelmorError()) {
      entry = v->Entry(std::move(entry));
    } else {
      entry = std::move(entry).WithError(err);
    }
    entry.Error("Unable to store alarm state");
    lock.lock();
    // A predicate that is never true makes this a pause that only stop cuts short. With the
    // default Options, writes are retried after 1, 2, 4, then 8 seconds.
    changed_.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, options_.last_pause);
  }
}

void Alarms::Watcher(const std::stop_token& stop) {
  std::mutex idle_mu;
  std::condition_variable_any idle;
  while (!stop.stop_requested()) {
    ExpireShelves(util::Time::Now());
    std::unique_lock lock(idle_mu);
    // The local condition variable is never notified, so this sleeps for expiry_check unless stop
    // is requested.
    idle.wait_for(lock, stop, options_.expiry_check, [] { return false; });
  }
}

namespace {

std::mutex global_mu;  // guards making the process's list
std::unique_ptr<Alarms> global_owner;
// Get reads this atomic without global_mu, and global_owner keeps the list alive for the rest of
// the process.
std::atomic<Alarms*> global{nullptr};

}  // namespace

verrors::Error Init(std::shared_ptr<types::model::DataModel> model) {
  std::lock_guard lock(global_mu);
  // A second Init returns no error and ignores its model, keeping the first list.
  if (global.load()) return {};
  auto made = std::make_unique<Alarms>(std::move(model),
                                       Outlets{.notify = events::Notify, .journal = userslog::Add});
  // A failed Load leaves no list published, so Init can be called again.
  if (auto err = made->Load()) return err;
  made->Start();
  global_owner = std::move(made);
  // The list is published only after Start, so a caller of Get never sees a list that is not
  // loaded and started.
  global.store(global_owner.get());
  return {};
}

Alarms* Get() { return global.load(); }

events::EventObserver Observer() {
  return [](const types::Event& event) {
    // Get is read at each event, so an observer registered before Init starts acting once Init has
    // published the list.
    if (auto* alarms = Get()) alarms->OnEvent(event);
  };
}

bool OfCircle(const types::AlarmPoint& point, std::string_view circle_id) {
  return point.CircleID == circle_id;
}

bool OfDevice(const types::AlarmPoint& point, std::string_view circle_id, std::uint8_t device_id) {
  return OfCircle(point, circle_id) && point.DeviceID == device_id &&
         types::IsDeviceKind(point.Kind);
}

}  // namespace velmor::processors::alarms
