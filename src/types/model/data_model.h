#pragma once
// The one interface to the database: circles and the operator data of
// circles and devices, events, the system log, the journal of operator
// actions, users, groups and service starts.
//
// Every operation runs under a deadline of the configured database time-out
// and reports failures as "database error" with the fields db_type and db_dsn
// (password masked). A missing row in a single-row read is no error: the
// result is empty. List reads return the rows read before a failing row
// together with the error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types {
class Circle;
class Device;
class DevicesScheme;
class Event;
class LogEntry;
struct Alarm;
struct DeviceInfo;
struct Start;
struct UsersLogEntry;
namespace auth {
struct Group;
struct User;
}  // namespace auth
}  // namespace velmor::types

namespace velmor::types::model {

// A value read in part: `err` set means `value` holds what was read before it.
template <typename T>
struct Partial {
  T value{};
  verrors::Error err;
};

using EventList = std::vector<std::shared_ptr<Event>>;
// Takes the next page of events; its error stops the reading.
using EventPage = std::function<verrors::Error(EventList page)>;
// A place in the order of events, newest first: the time and id of a row.
struct EventKey {
  util::Time time;
  std::int64_t id = 0;
};
// Rows of one page of events: few enough to hold, many enough to keep the
// statements few.
inline constexpr std::size_t kEventPageRows = 1000;
// Rows removed by one statement of a delete: a day of system log at debug
// level is millions of rows, and one statement for all of them outlasts the
// database time-out. A delete repeats its statement, each run under its own
// deadline, until a run removes fewer rows; a failing run ends the delete and
// the rows removed before it stay removed.
inline constexpr std::size_t kDeleteBatchRows = 10000;

// A place in a history read in order: the time and id of a row.
struct RowKey {
  util::Time time;
  std::int64_t id = 0;
};
// One page of such a history and the place of its last row (when it has rows).
template <typename T>
struct RowsPage {
  std::vector<T> rows;
  RowKey last;
};
// Takes the next page of such a history; its error stops the reading.
template <typename T>
using RowsSink = std::function<verrors::Error(std::vector<T> rows)>;
// Rows of one page of the system log or the journal.
inline constexpr std::size_t kLogPageRows = 1000;

// How a write of events treats rows already stored. After a write that
// failed, the database may still have committed it (the answer was lost with
// the connection or the deadline), so the retry must not store them twice.
enum class EventWrite {
  kNew,          // none of the events is stored yet
  kMaybeStored,  // some may be stored by an earlier try: those are left out
};

class DataModel {
 public:
  virtual ~DataModel() = default;

  // Runs `work` with a model whose every operation belongs to one transaction:
  // committed when `work` returns no error, rolled back otherwise (and when
  // the commit fails). Inside `work`, this model's own operations run outside
  // the transaction; a nested call joins the open transaction.
  virtual verrors::Error InTransaction(const std::function<verrors::Error(DataModel&)>& work) = 0;

  // Creates every table, index and seed row that is missing; run at every start.
  virtual verrors::Error InitDatabase() = 0;
  // Empties every table but starts, stopping at the first failure.
  virtual verrors::Error CleanAllTables() = 0;

  // Circles (configuration row plus operator data).
  virtual verrors::Error PutCircle(const Circle& circle) = 0;
  virtual verrors::Error SetCircleEnabled(const Circle& circle) = 0;
  // New circles from the configuration rows; no operator data, devices or links.
  virtual Partial<std::vector<std::shared_ptr<Circle>>> GetCircles() = 0;
  // Reads the circle's description, tag and enabled flag (empty and false when unknown).
  virtual verrors::Error GetCircle(Circle& circle) = 0;
  // Deletes the configuration row; the operator data stays.
  virtual verrors::Error DelCircle(const Circle& circle) = 0;

  // Operator data of devices and circles.
  virtual verrors::Error PutDevice(const Device& device) = 0;
  virtual verrors::Error GetDevice(Device& device) = 0;
  virtual verrors::Error PutDeviceData(const DeviceInfo& info) = 0;
  virtual verrors::Error PutDevicesDataAll(const std::vector<DeviceInfo>& list) = 0;
  // Every stored record with its tag and enabled flag.
  virtual Partial<std::vector<DeviceInfo>> GetDevicesDataAll() = 0;

  // Events. PutEvent stores the event with its numbers and device texts
  // filled from its references; the event itself is left as it is.
  virtual verrors::Error PutEvent(const Event& event) = 0;
  // The same for several events in their order, all or none in one statement
  // where the database allows; `value` counts the leading events stored.
  // With kMaybeStored, an event whose time, type, circle, device, port and
  // message match a stored row counts as stored and is not written again.
  virtual Partial<std::size_t> PutEvents(std::span<const std::shared_ptr<const Event>> events,
                                         EventWrite write = EventWrite::kNew);
  // Up to `rows` events from begin to end (both included), newest first and
  // of equal times the higher id first, after `after` when given; linked to
  // the scheme's circles, devices and ports where they still exist (scheme
  // may be null).
  virtual Partial<EventList> GetEventsPage(const DevicesScheme* scheme, util::Time begin,
                                           util::Time end, const std::optional<EventKey>& after,
                                           std::size_t rows) = 0;
  // Every event of that order after `after`, read page by page and each
  // page handed to `page` before the next is read, so that no more than a
  // page is held. A failing read or `page` stops it with its error; the rows
  // of a page read before its failing row are handed over first.
  verrors::Error ReadEvents(const DevicesScheme* scheme, util::Time begin, util::Time end,
                            const EventPage& page, std::optional<EventKey> after = {},
                            std::size_t rows = kEventPageRows);
  // All of them in one list.
  Partial<EventList> GetEvents(const DevicesScheme* scheme, util::Time begin, util::Time end);
  // Deletes events from begin to end, in batches (kDeleteBatchRows); a zero
  // time leaves that side open.
  virtual verrors::Error ClearEvents(util::Time begin, util::Time end) = 0;

  // Groups.
  // Insert or update by name; the group takes the row's id.
  virtual verrors::Error PutGroup(auth::Group& group) = 0;
  // The same keeping the group's id; the driver's error as it is.
  virtual verrors::Error PutGroupWithID(const auth::Group& group) = 0;
  virtual verrors::Result<std::shared_ptr<auth::Group>> GetGroupByID(std::int64_t id) = 0;
  virtual verrors::Result<std::shared_ptr<auth::Group>> GetGroupByName(const std::string& name) = 0;
  virtual Partial<std::vector<auth::Group>> GetGroups() = 0;
  // Users of the group keep no group.
  virtual verrors::Error DelGroup(std::int64_t id) = 0;

  // Users. Hidden users are never read.
  // Stores the digest of the user's Password (kept in its Hash); insert or
  // update by name; the user takes the row's id.
  virtual verrors::Error PutUser(auth::User& user) = 0;
  // The user with its group attached; an error resolving the group comes with the user.
  virtual Partial<std::shared_ptr<auth::User>> GetUserByName(const std::string& name) = 0;
  virtual Partial<std::shared_ptr<auth::User>> GetUserByID(std::int64_t id) = 0;
  virtual Partial<std::vector<std::shared_ptr<auth::User>>> GetUsers() = 0;

  // Journal of operator actions; an empty action matches every action.
  // Deletes run in batches (kDeleteBatchRows).
  virtual verrors::Error PutUsersLog(UsersLogEntry& entry) = 0;
  virtual verrors::Error DelUsersLogList(util::Time begin, util::Time end,
                                         const std::string& action) = 0;
  // Up to `rows` entries from begin to end (both included) in the order they
  // were stored (by id), after `after` when given (its id alone counts).
  virtual Partial<RowsPage<UsersLogEntry>> GetUsersLogPage(util::Time begin, util::Time end,
                                                           const std::string& action,
                                                           const std::optional<RowKey>& after,
                                                           std::size_t rows) = 0;
  // Every entry of that order after `after`, page by page as ReadEvents does.
  verrors::Error ReadUsersLog(util::Time begin, util::Time end, const std::string& action,
                              const RowsSink<UsersLogEntry>& page, std::optional<RowKey> after = {},
                              std::size_t rows = kLogPageRows);
  // All of them in one list.
  Partial<std::vector<UsersLogEntry>> GetUsersLogList(util::Time begin, util::Time end,
                                                      const std::string& action);

  // System log; an empty level list matches every level. Deletes run in
  // batches (kDeleteBatchRows).
  virtual verrors::Error PutSystemLog(const LogEntry& entry) = 0;
  virtual verrors::Error DelSystemLogList(util::Time begin, util::Time end,
                                          const std::vector<std::string>& levels) = 0;
  // Up to `rows` lines in the order of the list, of equal times the lower id
  // first, after `after` when given.
  virtual Partial<RowsPage<LogEntry>> GetSystemLogPage(util::Time begin, util::Time end,
                                                       const std::vector<std::string>& levels,
                                                       const std::optional<RowKey>& after,
                                                       std::size_t rows) = 0;
  // Every line of that order after `after`, page by page as ReadEvents does.
  verrors::Error ReadSystemLog(util::Time begin, util::Time end,
                               const std::vector<std::string>& levels,
                               const RowsSink<LogEntry>& page, std::optional<RowKey> after = {},
                               std::size_t rows = kLogPageRows);
  // All of them in one list.
  Partial<std::vector<LogEntry>> GetSystemLogList(util::Time begin, util::Time end,
                                                  const std::vector<std::string>& levels);

  // Alarm state (types/alarm.h): every stored point, and the rows of the
  // given points inserted or replaced, all or none.
  virtual Partial<std::vector<Alarm>> GetAlarms() = 0;
  virtual verrors::Error PutAlarms(std::span<const Alarm> alarms) = 0;

  // Service starts; PutStart stamps the current time.
  virtual verrors::Error PutStart(const Start& start) = 0;
  virtual Partial<std::vector<Start>> GetStarts() = 0;
};

// Makes the process-wide data model over the pool of db::Init (nothing when
// the database type is not "postgres"). `admin_password` is the initial
// administrator password whose digest seeds the "admin" user. Once a model
// has been made, later calls change nothing.
void Init(std::string admin_password);

// The process-wide data model; nullptr before Init or without a database.
DataModel* Get();
// The same, for workers that may still use it while the process ends.
std::shared_ptr<DataModel> Shared();

}  // namespace velmor::types::model
