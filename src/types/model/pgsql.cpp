/*
 * The PostgreSQL side of the data model for groups, users, the journal of operator actions, the
 * system log and service starts, plus the one process-wide model handed out by Init, Get and
 * Shared. Each operation takes a deadline from the pool's default, runs its statements through
 * pool_ (the pool itself or the one connection of a transaction) and turns driver failures into
 * "database error" through Wrap. Statements are built from the sql:: texts. The helpers number
 * each $n placeholder by the count of parameters pushed so far, so conditions can be added in any
 * order. Page reads hand back the key of their last row so the next page can resume after it.
 * Batch deletes rerun one statement until a run removes fewer rows than a batch.
 */
#include "types/model/pgsql.h"

#include <mutex>

#include "db/db.h"
#include "db/text.h"
#include "db/transaction.h"
#include "logging/registry.h"
#include "types/auth/group.h"
#include "types/log_entry.h"
#include "types/model/schema.h"
#include "types/model/statements.h"
#include "types/start.h"
#include "types/users_log_entry.h"

namespace velmor::types::model {
namespace {

// Widths of the users_log table's varchar columns, in characters.
constexpr std::size_t kJournalCircleIDChars = 100;
constexpr std::size_t kJournalActionChars = 200;

// Both the pointer and its mutex live for the process; Get hands out the raw pointer while Shared
// hands out a copy that keeps the model alive.
std::mutex model_mu;  // guards model
std::shared_ptr<Pgsql> model;

// The column order ID, Name, CanRead, CanWrite, CanConfigure must match the group selects of
// sql::; the scan error is returned bare so that each caller adds its own context.
verrors::Result<auth::Group> ScanGroup(const db::Row& row) {
  auth::Group g;
  if (auto err = row.Scan(g.ID, g.Name, g.CanRead, g.CanWrite, g.CanConfigure))
    return std::unexpected(err);
  return g;
}

// The placeholders $first, $first+1, ... of a level list, as an IN condition.
std::string LevelCondition(std::size_t count, int first) {
  if (count == 0) return "";
  std::string out(sql::kSystemLogLevels);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "$" + std::to_string(first + static_cast<int>(i));
  }
  out += ")";
  return out;
}

// begin is always $1 and end $2, so conditions added after these start numbering at 3.
std::vector<db::Param> RangeParams(util::Time begin, util::Time end) {
  return {db::ToParam(begin), db::ToParam(end)};
}

// The lower side of a batch delete's range, when the begin is set.
void AddBatchFrom(util::Time begin, std::string& statement, std::vector<db::Param>& params) {
  // A zero begin adds nothing and leaves the lower side open. Otherwise the number comes from the
  // size after the push: with end already $1, begin becomes $2.
  if (begin.IsZero()) return;
  params.push_back(db::ToParam(begin));
  statement += util::Sprintf(sql::kBatchFrom, params.size());
}

// Adds the parameter and gives its placeholder.
std::string Placeholder(std::vector<db::Param>& params, db::Param p) {
  // The placeholder number is the count after the push: with three parameters already, the new one
  // is $4. Pushes must therefore happen in the order the placeholders appear in the text.
  params.push_back(std::move(p));
  return "$" + std::to_string(params.size());
}

// Ends a system log statement with one page of rows after `after`.
void AppendLogPage(std::string& statement, std::vector<db::Param>& params,
                   const std::optional<RowKey>& after, std::size_t rows) {
  // The time and then the id of the previous page's last row resume the order after that row. The
  // page size is always the last placeholder.
  if (after) {
    const auto time = Placeholder(params, db::ToParam(after->time));
    const auto id = Placeholder(params, db::ToParam(after->id));
    statement += util::Sprintf(sql::kLogRowsAfter, time, id);
  }
  statement += util::Sprintf(sql::kLogRowsPage, Placeholder(params, db::ToParam(rows)));
}

// Ends a journal statement with one page of rows after `after` (by id alone).
void AppendUsersLogPage(std::string& statement, std::vector<db::Param>& params,
                        const std::optional<RowKey>& after, std::size_t rows) {
  // Only the id is bound here, because journal pages are ordered by id alone.
  if (after) {
    statement +=
        util::Sprintf(sql::kUsersLogRowsAfter, Placeholder(params, db::ToParam(after->id)));
  }
  statement += util::Sprintf(sql::kUsersLogRowsPage, Placeholder(params, db::ToParam(rows)));
}

}  // namespace

// The pool is fetched before model_mu is taken. Without a pool, or once a model exists, nothing
// changes.
void Init(std::string admin_password) {
  auto pool = db::Get();
  std::lock_guard lock(model_mu);
  // Callers keep the pointer Get gave them, so a model once made stays.
  if (model || !pool) return;
  // Only the digest of admin_password is kept by the model.
  model = std::make_shared<Pgsql>(std::move(pool), admin_password);
}

DataModel* Get() {
  std::lock_guard lock(model_mu);
  return model.get();
}
std::shared_ptr<DataModel> Shared() {
  std::lock_guard lock(model_mu);
  return model;
}

// owner_ copies pool before pool_ moves from it. This is correct only because owner_ is declared
// first; swapping the declarations would leave owner_ empty.
Pgsql::Pgsql(std::shared_ptr<db::Pool> pool, std::string_view admin_password)
    : owner_(pool),
      pool_(std::move(pool)),
      in_transaction_(false),
      admin_digest_(admin_password.empty() ? auth::Bytes{} : auth::PasswordDigest(admin_password)) {
}

// in_transaction_ is set, so an InTransaction call on this model runs its work directly in the
// open transaction.
Pgsql::Pgsql(std::shared_ptr<db::Pool> owner, std::shared_ptr<db::Querier> tx,
             auth::Bytes admin_digest)
    : owner_(std::move(owner)),
      pool_(std::move(tx)),
      in_transaction_(true),
      admin_digest_(std::move(admin_digest)) {}

verrors::Error Pgsql::InTransaction(const std::function<verrors::Error(DataModel&)>& work) {
  // A nested call joins the open transaction: it has no commit of its own, and its error goes back
  // to the outer work.
  if (in_transaction_) return work(*this);
  // The transaction is begun on owner_, the pool. pool_ may itself be a transaction connection.
  auto tx = db::Transaction::Begin(owner_, Deadline());
  if (!tx) return Wrap("unable to begin transaction", tx.error());
  std::shared_ptr<db::Transaction> shared = std::move(*tx);
  // Only `inner` runs on the transaction. Calls made on `this` inside work still go to the pool,
  // outside the transaction.
  Pgsql inner(owner_, shared, admin_digest_);
  if (auto err = work(inner)) return err;  // rolled back when `shared` ends
  if (auto err = shared->Commit(Deadline())) return Wrap("unable to commit transaction", err);
  return {};
}

// The DSN comes from pool_->MaskedDSN, so it is masked the same way inside a transaction.
verrors::Error Pgsql::Wrap(std::string_view context, const verrors::Error& cause) const {
  return verrors::VelmorError::New()
      .Type(verrors::kDatabaseError)
      .Messagef("%s: %s", context, cause.String())
      .With("db_type", std::string(db::kPostgres))
      .With("db_dsn", pool_->MaskedDSN());
}

verrors::Error Pgsql::InitDatabase() {
  // The whole creation script, seeded with the admin digest, runs under a single deadline.
  if (auto err = pool_->Script(Deadline(), CreationScript(admin_digest_))) {
    return Wrap("unable to initialize database", err);
  }
  return {};
}

// The table name is joined into the statement text, not bound as a parameter. CleanAllTables
// passes the names from sql::kCleanOrder.
verrors::Error Pgsql::cleanTable(std::string_view name) {
  if (auto err = pool_->Exec(Deadline(), std::string(sql::kCleanTable) + std::string(name))) {
    return Wrap(util::Sprintf("unable to clean table '%s'", name), err);
  }
  return {};
}

verrors::Error Pgsql::deleteInBatches(std::string_view context, std::string statement,
                                      std::vector<db::Param> params) {
  // The batch size becomes the last placeholder. With an end, a begin and an action, it is $4
  // after $1 end, $2 begin and $3 action.
  params.push_back(db::ToParam(static_cast<std::int64_t>(kDeleteBatchRows)));
  statement += util::Sprintf(sql::kBatchEnd, params.size());
  // Each run has its own deadline. For 25000 matching rows the runs remove 10000, 10000 and 5000,
  // then stop. For exactly 20000 a third run removes 0 and stops. A failing run returns at once,
  // and rows already removed stay removed.
  for (;;) {
    auto rows = pool_->QueryParams(Deadline(), statement, params);
    if (!rows) return Wrap(context, rows.error());
    if (rows->Affected() < static_cast<std::int64_t>(kDeleteBatchRows)) return {};
  }
}

verrors::Error Pgsql::CleanAllTables() {
  // Tables are emptied in the order of sql::kCleanOrder. On a failure, the tables emptied before
  // it stay empty.
  for (std::string_view table : sql::kCleanOrder) {
    if (auto err = cleanTable(table)) return err;
  }
  return {};
}

// Groups.

verrors::Error Pgsql::PutGroup(auth::Group& group) {
  // kPutGroup inserts or updates by name and is expected to return exactly one row holding the id.
  auto rows = pool_->Query(Deadline(), sql::kPutGroup, group.Name, group.CanRead, group.CanWrite,
                           group.CanConfigure);
  if (!rows) return Wrap("unable to insert group", rows.error());
  if (rows->Size() != 1)
    return Wrap("unable to insert group", verrors::Error::Plain("no id returned"));
  auto id = (*rows)[0].Get<std::int64_t>(0);
  if (!id) return Wrap("unable to insert group", id.error());
  group.ID = *id;
  return {};
}

verrors::Error Pgsql::PutGroupWithID(const auth::Group& group) {
  // This error is returned without Wrap, as the driver gave it.
  if (auto err = pool_->Exec(Deadline(), sql::kPutGroupWithID, group.ID, group.Name, group.CanRead,
                             group.CanWrite, group.CanConfigure)) {
    return err;
  }
  // A second statement with its own deadline. If it fails, the group row written above stays.
  return pool_->Exec(Deadline(), sql::kMoveGroupIDsPastMax);
}

verrors::Result<std::shared_ptr<auth::Group>> Pgsql::GetGroupByID(std::int64_t id) {
  return getGroupByID(id, Deadline());
}

// The deadline is a parameter so that ReadUser can share its caller's deadline.
verrors::Result<std::shared_ptr<auth::Group>> Pgsql::getGroupByID(std::int64_t id,
                                                                  db::Deadline deadline) {
  const std::string context = util::Sprintf("unable to scan group by ID=%d", id);
  auto rows = pool_->Query(deadline, sql::kGetGroupByID, id);
  if (!rows) return std::unexpected(Wrap(context, rows.error()));
  // A missing row is no error: the result is nullptr.
  if (rows->Size() == 0) return nullptr;
  auto group = ScanGroup((*rows)[0]);
  if (!group) return std::unexpected(Wrap(context, group.error()));
  return std::make_shared<auth::Group>(std::move(*group));
}

verrors::Result<std::shared_ptr<auth::Group>> Pgsql::GetGroupByName(const std::string& name) {
  const std::string context = util::Sprintf("unable to scan group by name=%s", name);
  auto rows = pool_->Query(Deadline(), sql::kGetGroupByName, name);
  if (!rows) return std::unexpected(Wrap(context, rows.error()));
  if (rows->Size() == 0) return nullptr;
  auto group = ScanGroup((*rows)[0]);
  if (!group) return std::unexpected(Wrap(context, group.error()));
  return std::make_shared<auth::Group>(std::move(*group));
}

Partial<std::vector<auth::Group>> Pgsql::GetGroups() {
  Partial<std::vector<auth::Group>> out;
  auto rows = pool_->Query(Deadline(), sql::kGetGroups);
  if (!rows) {
    out.err = Wrap("unable to get group list", rows.error());
    return out;
  }
  // Groups scanned before a failing row stay in `value` next to the error.
  for (const db::Row row : *rows) {
    auto group = ScanGroup(row);
    if (!group) {
      out.err = group.error();
      return out;
    }
    out.value.push_back(std::move(*group));
  }
  return out;
}

verrors::Error Pgsql::DelGroup(std::int64_t id) {
  if (auto err = pool_->Exec(Deadline(), sql::kDelGroup, id))
    return Wrap("unable to delete group", err);
  return {};
}

// Users.

verrors::Error Pgsql::PutUser(auth::User& user) {
  logging::Main().WithFields(user.Fields()).Warn("Has user");
  // The id is sent only when a group object is attached; otherwise the stored group is null,
  // whatever GroupID holds.
  const std::optional<std::int64_t> group_id =
      user.GetGroup() ? std::optional<std::int64_t>(user.GroupID) : std::nullopt;
  // With no clear password the stored hash is kept. Such a call can only update an existing user,
  // never create one.
  if (user.Password.empty()) return updateUserKeepHash(user, group_id);
  const auth::Bytes& hash = user.PasswordHash();
  auto rows =
      pool_->Query(Deadline(), sql::kPutUser, user.Name, hash, group_id, user.Enabled, user.Hidden);
  if (!rows) return Wrap("unable to create user", rows.error());
  if (rows->Size() != 1)
    return Wrap("unable to create user", verrors::Error::Plain("no id returned"));
  // The statement returns the row's id and token generation, which are written back into `user`.
  if (auto err = (*rows)[0].Scan(user.ID, user.TokenGeneration))
    return Wrap("unable to create user", err);
  return {};
}

verrors::Error Pgsql::updateUserKeepHash(auth::User& user, std::optional<std::int64_t> group_id) {
  auto rows = pool_->Query(Deadline(), sql::kUpdateUserKeepHash, user.Name, group_id, user.Enabled,
                           user.Hidden);
  if (!rows) return Wrap("unable to update user", rows.error());
  // No row means no user by that name. The result is a parse-data error carrying user_name rather
  // than a database error.
  if (rows->Size() == 0) {
    return verrors::VelmorError::New()
        .Type(verrors::kParseDataError)
        .Message("password is required for a new user")
        .With("user_name", user.Name);
  }
  // The stored Hash is read back into `user`, so it matches the row even though no password was
  // given.
  if (auto err = (*rows)[0].Scan(user.ID, user.Hash, user.TokenGeneration))
    return Wrap("unable to update user", err);
  return {};
}

Partial<std::shared_ptr<auth::User>> Pgsql::ReadUser(const db::Row& row, std::string_view context,
                                                     db::Deadline deadline) {
  Partial<std::shared_ptr<auth::User>> out;
  auto user = std::make_shared<auth::User>();
  std::optional<std::int64_t> group_id;
  // The scan order must match the user selects. An empty context returns the scan error bare, as
  // GetUsers asks.
  if (auto err = row.Scan(user->ID, user->Name, user->Hash, group_id, user->Enabled,
                          user->TokenGeneration)) {
    out.err = context.empty() ? err : Wrap(context, err);
    return out;
  }
  // The user is set before the group lookup, so a failing lookup still returns the user with its
  // error.
  out.value = user;
  if (group_id) {
    user->GroupID = *group_id;
    auto group = getGroupByID(*group_id, deadline);
    if (!group) {
      out.err = group.error();
      return out;
    }
    // A group id with no group row leaves GroupID set but attaches no group.
    if (*group) user->SetGroup(*group);
  }
  return out;
}

Partial<std::shared_ptr<auth::User>> Pgsql::GetUser(std::string_view statement,
                                                    const db::Param& key,
                                                    const std::string& context) {
  // One deadline covers both the user query and the lookup of that user's group.
  const auto deadline = Deadline();
  auto rows = pool_->QueryParams(deadline, statement, std::span<const db::Param>(&key, 1));
  if (!rows) return {nullptr, Wrap(context, rows.error())};
  // No row gives a null user and no error.
  if (rows->Size() == 0) return {};
  return ReadUser((*rows)[0], context, deadline);
}

Partial<std::shared_ptr<auth::User>> Pgsql::GetUserByName(const std::string& name) {
  return GetUser(sql::kGetUserByName, db::ToParam(name),
                 util::Sprintf("unable to scan user by name=%s", name));
}

Partial<std::shared_ptr<auth::User>> Pgsql::GetUserByID(std::int64_t id) {
  return GetUser(sql::kGetUserByID, db::ToParam(id),
                 util::Sprintf("unable to scan user by ID=%d", id));
}

Partial<std::vector<std::shared_ptr<auth::User>>> Pgsql::GetUsers() {
  Partial<std::vector<std::shared_ptr<auth::User>>> out;
  // One deadline for the list and every group lookup: a slow server must not
  // hold the caller for one time-out per user.
  const auto deadline = Deadline();
  auto rows = pool_->Query(deadline, sql::kGetUsers);
  if (!rows) {
    out.err = Wrap("unable to get user list", rows.error());
    return out;
  }
  for (const db::Row row : *rows) {
    auto user = ReadUser(row, "", deadline);
    // A user whose group lookup failed is still added before the list stops on that error.
    if (user.value) out.value.push_back(user.value);
    if (user.err) {
      out.err = user.err;
      return out;
    }
  }
  return out;
}

// Journal of operator actions.

verrors::Error Pgsql::PutUsersLog(UsersLogEntry& entry) {
  // An empty UserName is filled in from the attached User. The change stays in the caller's entry.
  if (entry.UserName.empty() && entry.User) entry.UserName = entry.User->Name;
  // Empty details are stored as null.
  const std::optional<db::Bytes> details =
      entry.Details.empty() ? std::nullopt : std::optional<db::Bytes>(entry.Details);
  // Texts that come from requests are made storable and cut to their columns,
  // so that an odd request still leaves its trace in the journal.
  if (auto err =
          pool_->Exec(Deadline(), sql::kPutUsersLog, entry.UserName, entry.Timestamp,
                      db::ValidText(entry.CircleID, kJournalCircleIDChars), entry.DeviceID,
                      entry.PortID, db::ValidText(entry.Action, kJournalActionChars), details)) {
    return Wrap("unable to create users log entry", err);
  }
  return {};
}

Partial<RowsPage<UsersLogEntry>> Pgsql::GetUsersLogPage(util::Time begin, util::Time end,
                                                        const std::string& action,
                                                        const std::optional<RowKey>& after,
                                                        std::size_t rows) {
  Partial<RowsPage<UsersLogEntry>> out;
  // Parameters: $1 begin, $2 end, then the action when given. sql::kUsersLogAction is appended
  // without numbering, so the action must be the third parameter. With an action and an after key,
  // the id is $4 and the row count $5.
  std::string statement(sql::kGetUsersLogPage);
  auto params = RangeParams(begin, end);
  if (!action.empty()) {
    statement += sql::kUsersLogAction;
    params.push_back(db::ToParam(action));
  }
  AppendUsersLogPage(statement, params, after, rows);
  auto read = pool_->QueryParams(Deadline(), statement, params);
  if (!read) {
    out.err = Wrap("unable to get users log list", read.error());
    return out;
  }
  out.value.rows.reserve(static_cast<std::size_t>(read->Size()));
  for (const db::Row row : *read) {
    UsersLogEntry e;
    // A null device or port is read as 0.
    std::optional<std::uint8_t> device_id, port_id;
    std::int64_t id = 0;
    if (auto err =
            row.Scan(e.UserName, e.Timestamp, e.CircleID, device_id, port_id, e.Action, id)) {
      out.err = Wrap("unable to get users log list entry scan", err);
      return out;
    }
    e.DeviceID = device_id.value_or(0);
    e.PortID = port_id.value_or(0);
    // Each row overwrites `last`, so it ends at the page's final row. With no rows, `last` keeps
    // its default.
    out.value.last = {e.Timestamp, id};
    out.value.rows.push_back(std::move(e));
  }
  return out;
}

verrors::Error Pgsql::DelUsersLogList(util::Time begin, util::Time end, const std::string& action) {
  std::string statement(sql::kDelUsersLogList);
  // The end is always $1. Only the begin is optional, added by AddBatchFrom as $2.
  std::vector<db::Param> params = {db::ToParam(end)};
  AddBatchFrom(begin, statement, params);
  if (!action.empty()) {
    params.push_back(db::ToParam(action));
    statement += util::Sprintf(sql::kDelUsersLogAction, params.size());
  }
  return deleteInBatches("unable to delete users log list", std::move(statement),
                         std::move(params));
}

// System log.

verrors::Error Pgsql::PutSystemLog(const LogEntry& entry) {
  // Each text is passed through ValidText with no width given, unlike the journal's cut columns.
  if (auto err =
          pool_->Exec(Deadline(), sql::kPutSystemLog, entry.Timestamp, db::ValidText(entry.Level),
                      db::ValidText(entry.Message), db::ValidText(entry.FullMessage))) {
    return Wrap("unable to put system log entry", err);
  }
  return {};
}

Partial<RowsPage<LogEntry>> Pgsql::GetSystemLogPage(util::Time begin, util::Time end,
                                                    const std::vector<std::string>& levels,
                                                    const std::optional<RowKey>& after,
                                                    std::size_t rows) {
  Partial<RowsPage<LogEntry>> out;
  // The levels are bound right after the range, so their placeholders start at 3. With two levels
  // and an after key, the time is $5, the id $6 and the row count $7.
  auto params = RangeParams(begin, end);
  for (const auto& level : levels) params.push_back(db::ToParam(level));
  std::string statement = std::string(sql::kGetSystemLogPage) + LevelCondition(levels.size(), 3);
  AppendLogPage(statement, params, after, rows);
  auto read = pool_->QueryParams(Deadline(), statement, params);
  if (!read) {
    out.err = Wrap("unable to get system log list", read.error());
    return out;
  }
  out.value.rows.reserve(static_cast<std::size_t>(read->Size()));
  for (const db::Row row : *read) {
    LogEntry e;
    std::int64_t id = 0;
    // `id` is the fifth column and only feeds `last`; LogEntry keeps no id.
    if (auto err = row.Scan(e.Timestamp, e.Level, e.Message, e.FullMessage, id)) {
      out.err = Wrap("unable to get system log list entry scan", err);
      return out;
    }
    out.value.last = {e.Timestamp, id};
    out.value.rows.push_back(std::move(e));
  }
  return out;
}

verrors::Error Pgsql::DelSystemLogList(util::Time begin, util::Time end,
                                       const std::vector<std::string>& levels) {
  std::string statement(sql::kDelSystemLogList);
  std::vector<db::Param> params = {db::ToParam(end)};
  AddBatchFrom(begin, statement, params);
  // The condition is built before the levels are pushed, so it starts at the next free number.
  // With a begin set, the levels start at $3; without one, at $2. The batch size follows them.
  statement += LevelCondition(levels.size(), static_cast<int>(params.size()) + 1);
  for (const auto& level : levels) params.push_back(db::ToParam(level));
  return deleteInBatches("unable to delete system log list", std::move(statement),
                         std::move(params));
}

// Starts.

verrors::Error Pgsql::PutStart(const Start& start) {
  // The stamp is the current time; the start's own ID and Timestamp are not sent.
  if (auto err = pool_->Exec(Deadline(), sql::kPutStart, util::Time::Now(), start.Checksum,
                             start.Version)) {
    return Wrap("unable to put start information to database", err);
  }
  return {};
}

Partial<std::vector<Start>> Pgsql::GetStarts() {
  Partial<std::vector<Start>> out;
  auto rows = pool_->Query(Deadline(), sql::kGetStarts);
  if (!rows) {
    out.err = Wrap("unable to get starts information from database", rows.error());
    return out;
  }
  for (const db::Row row : *rows) {
    Start s;
    // The column order ID, Timestamp, Checksum, Version must match sql::kGetStarts. Starts read
    // before a failing row stay in `value`.
    if (auto err = row.Scan(s.ID, s.Timestamp, s.Checksum, s.Version)) {
      out.err = Wrap("unable to parse start information values", err);
      return out;
    }
    out.value.push_back(std::move(s));
  }
  return out;
}

}  // namespace velmor::types::model
