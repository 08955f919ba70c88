#pragma once
// The PostgreSQL data model over a connection pool. It keeps no state
// between calls beyond its settings, so one instance serves every caller.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/querier.h"
#include "types/auth/user.h"
#include "types/model/data_model.h"

namespace velmor::types::model {

class Pgsql final : public DataModel {
 public:
  // The digest of `admin_password` seeds the "admin" user of a new database
  // (see CreationScript); the clear password is not kept.
  Pgsql(std::shared_ptr<db::Pool> pool, std::string_view admin_password);

  verrors::Error InTransaction(const std::function<verrors::Error(DataModel&)>& work) override;

  verrors::Error InitDatabase() override;
  verrors::Error CleanAllTables() override;

  verrors::Error PutCircle(const Circle& circle) override;
  verrors::Error SetCircleEnabled(const Circle& circle) override;
  Partial<std::vector<std::shared_ptr<Circle>>> GetCircles() override;
  verrors::Error GetCircle(Circle& circle) override;
  verrors::Error DelCircle(const Circle& circle) override;

  verrors::Error PutDevice(const Device& device) override;
  verrors::Error GetDevice(Device& device) override;
  verrors::Error PutDeviceData(const DeviceInfo& info) override;
  verrors::Error PutDevicesDataAll(const std::vector<DeviceInfo>& list) override;
  Partial<std::vector<DeviceInfo>> GetDevicesDataAll() override;

  verrors::Error PutEvent(const Event& event) override;
  // One INSERT of every row.
  Partial<std::size_t> PutEvents(std::span<const std::shared_ptr<const Event>> events,
                                 EventWrite write = EventWrite::kNew) override;
  Partial<EventList> GetEventsPage(const DevicesScheme* scheme, util::Time begin, util::Time end,
                                   const std::optional<EventKey>& after, std::size_t rows) override;
  verrors::Error ClearEvents(util::Time begin, util::Time end) override;

  verrors::Error PutGroup(auth::Group& group) override;
  verrors::Error PutGroupWithID(const auth::Group& group) override;
  verrors::Result<std::shared_ptr<auth::Group>> GetGroupByID(std::int64_t id) override;
  verrors::Result<std::shared_ptr<auth::Group>> GetGroupByName(const std::string& name) override;
  Partial<std::vector<auth::Group>> GetGroups() override;
  verrors::Error DelGroup(std::int64_t id) override;

  verrors::Error PutUser(auth::User& user) override;
  Partial<std::shared_ptr<auth::User>> GetUserByName(const std::string& name) override;
  Partial<std::shared_ptr<auth::User>> GetUserByID(std::int64_t id) override;
  Partial<std::vector<std::shared_ptr<auth::User>>> GetUsers() override;

  verrors::Error PutUsersLog(UsersLogEntry& entry) override;
  verrors::Error DelUsersLogList(util::Time begin, util::Time end,
                                 const std::string& action) override;
  Partial<RowsPage<UsersLogEntry>> GetUsersLogPage(util::Time begin, util::Time end,
                                                   const std::string& action,
                                                   const std::optional<RowKey>& after,
                                                   std::size_t rows) override;

  verrors::Error PutSystemLog(const LogEntry& entry) override;
  verrors::Error DelSystemLogList(util::Time begin, util::Time end,
                                  const std::vector<std::string>& levels) override;
  Partial<RowsPage<LogEntry>> GetSystemLogPage(util::Time begin, util::Time end,
                                               const std::vector<std::string>& levels,
                                               const std::optional<RowKey>& after,
                                               std::size_t rows) override;

  Partial<std::vector<Alarm>> GetAlarms() override;
  verrors::Error PutAlarms(std::span<const Alarm> alarms) override;

  verrors::Error PutStart(const Start& start) override;
  Partial<std::vector<Start>> GetStarts() override;

 private:
  verrors::Error InsertEvents(std::span<const Event* const> events, EventWrite write);
  // The "database error" of an operation: "<context>: <cause>", db_type, db_dsn.
  verrors::Error Wrap(std::string_view context, const verrors::Error& cause) const;
  db::Deadline Deadline() const { return pool_->DefaultDeadline(); }

  struct Tag {
    std::int64_t id = 0;
    std::string name;
  };
  verrors::Result<std::optional<Tag>> getTagByName(const std::string& name, db::Deadline deadline);
  verrors::Result<Tag> putTag(const std::string& name, db::Deadline deadline);
  verrors::Error putDeviceData(const DeviceInfo& info);
  // Fills description, tag and enabled of `info` from its row, when there is one.
  verrors::Error getDevicesData(DeviceInfo& info);
  verrors::Error cleanTable(std::string_view name);
  // Runs `statement`, a batch delete that still lacks its end, completed with
  // the batch size as the last parameter, until a run removes fewer rows.
  verrors::Error deleteInBatches(std::string_view context, std::string statement,
                                 std::vector<db::Param> params);
  // Updates an existing user but not its password; refuses to create one.
  verrors::Error updateUserKeepHash(auth::User& user, std::optional<std::int64_t> group_id);
  // Attaches the user's group when it has one.
  Partial<std::shared_ptr<auth::User>> ReadUser(const db::Row& row, std::string_view context,
                                                db::Deadline deadline);
  verrors::Result<std::shared_ptr<auth::Group>> getGroupByID(std::int64_t id,
                                                             db::Deadline deadline);
  Partial<std::shared_ptr<auth::User>> GetUser(std::string_view sql, const db::Param& key,
                                               const std::string& context);

  // A model whose statements run in `tx`.
  Pgsql(std::shared_ptr<db::Pool> owner, std::shared_ptr<db::Querier> tx, auth::Bytes admin_digest);

  // The pool that transactions are taken from.
  const std::shared_ptr<db::Pool> owner_;
  // Where statements run: the pool itself, or the one connection of a transaction.
  const std::shared_ptr<db::Querier> pool_;
  const bool in_transaction_;
  const auth::Bytes admin_digest_;  // empty when no password was given
};

}  // namespace velmor::types::model
