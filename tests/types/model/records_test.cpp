// Users, groups, the journal of operator actions, the system log and starts.
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "types/auth/user.h"
#include "types/log_entry.h"
#include "types/start.h"
#include "types/users_log_entry.h"

namespace velmor::types::model {
namespace {

using namespace std::chrono_literals;

// Adds tables created by InitDatabase, plus builders for timestamps, system log lines and journal
// entries.
class RecordsTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Stops if ModelTest::SetUp skipped for lack of a database or failed fatally, because model
    // may then be unset.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  static util::Time At(int seconds) {
    // Times are whole-second offsets from one fixed instant, in nanoseconds. At(2) is
    // 2,000,000,000 ns after At(0), so tests can order entries and bound ranges exactly. The LL
    // literal keeps the multiplication in 64 bits.
    return util::Time::FromUnixNano(1744273500000000000 + seconds * 1000000000LL);
  }
  static LogEntry Line(util::Time t, std::string level, std::string message, std::string full) {
    LogEntry e;
    e.Timestamp = t;
    e.Level = std::move(level);
    e.Message = std::move(message);
    e.FullMessage = std::move(full);
    return e;
  }
  static UsersLogEntry Journal(util::Time t, std::string action, std::string user_name) {
    UsersLogEntry e;
    e.Timestamp = t;
    e.Action = std::move(action);
    e.UserName = std::move(user_name);
    return e;
  }
};

TEST_F(RecordsTest, GroupsRoundTripAndUpdateByName) {
  // The name mixes Cyrillic with double and single quotes, to check that text round-trips
  // unchanged.
  auth::Group g{.Name = "Операторы \"смены\" it's", .CanRead = true};
  ASSERT_FALSE(model->PutGroup(g));
  // PutGroup writes the new row's ID back into g.
  EXPECT_GT(g.ID, 0);
  auto by_id = model->GetGroupByID(g.ID);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ(**by_id, g);

  // A second put with the same name updates the existing row and keeps its ID instead of adding a
  // row.
  auth::Group same_name{.Name = g.Name, .CanRead = true, .CanWrite = true};
  ASSERT_FALSE(model->PutGroup(same_name));
  EXPECT_EQ(same_name.ID, g.ID);
  auto by_name = model->GetGroupByName(g.Name);
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_TRUE((*by_name)->CanWrite);

  // A missing name is not an error: the result holds a null pointer.
  auto missing = model->GetGroupByName("nobody");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);

  // PutGroupWithID stores the given ID as it is.
  ASSERT_FALSE(
      model->PutGroupWithID(auth::Group{.ID = 42, .Name = "restored", .CanConfigure = true}));
  auto restored = model->GetGroupByID(42);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->Name, "restored");

  auto all = model->GetGroups();
  ASSERT_FALSE(all.err);
  // The admin group was created by InitDatabase, which makes three rows.
  EXPECT_EQ(all.value.size(), 3u);  // admin, g, restored
}

TEST_F(RecordsTest, GroupsCreatedAfterARestoreGetFreeIDs) {
  // A restore empties the tables and writes the groups back under their own IDs.
  ASSERT_FALSE(model->CleanAllTables());
  // Explicit IDs, including 0 and a gap up to 7.
  for (const std::int64_t id : {0, 1, 2, 7}) {
    ASSERT_FALSE(
        model->PutGroupWithID(auth::Group{.ID = id, .Name = "restored " + std::to_string(id)}));
  }
  // New groups must not collide with restored IDs, so each one gets an ID above the highest
  // restored one, 7.
  for (const std::string name : {"first new", "second new"}) {
    auth::Group g{.Name = name, .CanRead = true};
    ASSERT_FALSE(model->PutGroup(g)) << name;
    EXPECT_GT(g.ID, 7) << name;
  }
  // An explicit ID below the sequence never moves it back.
  ASSERT_FALSE(model->PutGroupWithID(auth::Group{.ID = 3, .Name = "late"}));
  auth::Group last{.Name = "third new"};
  ASSERT_FALSE(model->PutGroup(last));
  // The two new groups took IDs from 8 upward, so the next one must be above 9; had the explicit 3
  // moved the sequence, this would fail. The 8 rows are four restored groups, two new ones, "late"
  // and this one.
  EXPECT_GT(last.ID, 9);
  EXPECT_EQ(Count("SELECT count(*) FROM groups"), 8);
}

TEST_F(RecordsTest, UsersRoundTripWithTheirGroup) {
  auto group = std::make_shared<auth::Group>(auth::Group{.Name = "ops", .CanRead = true});
  ASSERT_FALSE(model->PutGroup(*group));
  auth::User u;
  // The name and password contain quotes and backslashes, to check that they are stored and
  // compared unchanged.
  u.Name = "Пётр O'Neil \\ \"x\"";
  u.Password = "pa'ss\\word";
  u.Enabled = true;
  u.SetGroup(group);
  ASSERT_FALSE(model->PutUser(u));
  EXPECT_GT(u.ID, 0);
  // PutUser fills Hash with the digest of the plain password.
  EXPECT_EQ(u.Hash, auth::PasswordDigest("pa'ss\\word"));

  auto read = model->GetUserByID(u.ID);
  ASSERT_FALSE(read.err) << read.err.String();
  ASSERT_TRUE(read.value);
  EXPECT_EQ(read.value->Name, u.Name);
  // Reads never return the plain password, only the hash that IsPasswordEqual checks against.
  EXPECT_TRUE(read.value->Password.empty());
  EXPECT_TRUE(read.value->IsPasswordEqual("pa'ss\\word"));
  EXPECT_EQ(read.value->GroupID, group->ID);
  ASSERT_TRUE(read.value->GetGroup());
  // The read user comes back with its group record loaded.
  EXPECT_EQ(*read.value->GetGroup(), *group);

  // Update by name; without a group record attached the group is cleared.
  auth::User again;
  again.Name = u.Name;
  again.Password = "new";
  again.GroupID = group->ID;
  ASSERT_FALSE(model->PutUser(again));
  EXPECT_EQ(again.ID, u.ID);
  auto updated = model->GetUserByName(u.Name);
  ASSERT_TRUE(updated.value);
  // Enabled is taken from `again`, which left it false, so the update overwrites that field as
  // well.
  EXPECT_FALSE(updated.value->Enabled);
  EXPECT_FALSE(updated.value->GetGroup());
  EXPECT_TRUE(updated.value->IsPasswordEqual("new"));

  // Deleting a group leaves its users without one.
  u.Password = "p";
  // u still has its group attached, so putting it again restores the group link before the group
  // is deleted.
  ASSERT_FALSE(model->PutUser(u));
  ASSERT_FALSE(model->DelGroup(group->ID));
  auto orphan = model->GetUserByName(u.Name);
  ASSERT_TRUE(orphan.value);
  EXPECT_FALSE(orphan.value->GetGroup());
  // The user row survives the group's deletion with a null group_id.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE group_id IS NULL"), 1);

  auto none = model->GetUserByName("nobody");
  EXPECT_FALSE(none.err);
  // An unknown name gives neither an error nor a value.
  EXPECT_FALSE(none.value);
}

TEST_F(RecordsTest, AnUpdateWithoutPasswordKeepsIt) {
  auth::User u;
  u.Name = "keeper";
  u.Password = "secret";
  ASSERT_FALSE(model->PutUser(u));

  auth::User edit;
  edit.Name = "keeper";
  edit.Enabled = true;
  // An update with an empty password keeps the stored hash.
  ASSERT_FALSE(model->PutUser(edit));
  EXPECT_EQ(edit.ID, u.ID);
  EXPECT_EQ(edit.Hash, auth::PasswordDigest("secret"));
  auto read = model->GetUserByName("keeper");
  ASSERT_TRUE(read.value);
  EXPECT_TRUE(read.value->Enabled);
  EXPECT_TRUE(read.value->IsPasswordEqual("secret"));
  // An empty string does not match the stored password.
  EXPECT_FALSE(read.value->IsPasswordEqual(""));

  // A new user needs a password.
  auth::User fresh;
  fresh.Name = "fresh";
  // For a name not yet stored, an empty password is refused with kParseDataError. The count of 0
  // below shows that no row was written.
  const auto err = model->PutUser(fresh);
  ASSERT_TRUE(err);
  ASSERT_NE(err.AsVelmorError(), nullptr);
  EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kParseDataError));
  EXPECT_EQ(err.AsVelmorError()->String(), "password is required for a new user");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE name = 'fresh'"), 0);
}

TEST_F(RecordsTest, PasswordChangesAndDisablingDrawANewTokenGeneration) {
  // Returns the stored generation, or -1 for a missing user so that comparisons fail visibly.
  auto generation = [&](const std::string& name) {
    auto read = model->GetUserByName(name);
    EXPECT_TRUE(read.value) << name;
    return read.value ? read.value->TokenGeneration : -1;
  };
  auth::User u;
  u.Name = "rotating";
  u.Password = "one";
  u.Enabled = true;
  ASSERT_FALSE(model->PutUser(u));
  const auto first = generation("rotating");
  EXPECT_EQ(u.TokenGeneration, first);
  EXPECT_NE(first, 0) << "0 belongs to rows older than generations";

  struct Step {
    std::string what, password;
    bool enabled, raised;
  };
  // The generation changes on a new password and on disabling. The same password, an empty one,
  // re-enabling, and staying disabled all leave it as it was.
  const Step steps[] = {
      {"same password again", "one", true, false},
      {"no password, still enabled", "", true, false},
      {"new password", "two", true, true},
      {"disabled without password", "", false, true},
      {"enabled again", "", true, false},
      {"disabled with the same password", "two", false, true},
      {"still disabled", "two", false, false},
  };
  auto last = first;
  for (const auto& s : steps) {
    auth::User edit;
    edit.Name = "rotating";
    edit.Password = s.password;
    edit.Enabled = s.enabled;
    ASSERT_FALSE(model->PutUser(edit)) << s.what;
    const auto now = generation("rotating");
    // PutUser writes the stored generation back into the edited user.
    EXPECT_EQ(edit.TokenGeneration, now) << s.what;
    if (s.raised) {
      EXPECT_NE(now, last) << s.what;
    } else {
      EXPECT_EQ(now, last) << s.what;
    }
    // Each step is compared with the state left by the step before it.
    last = now;
  }

  // A user deleted and created again never gets back a generation it had.
  ASSERT_FALSE(model->CleanAllTables());
  auth::User again;
  again.Name = "rotating";
  again.Password = "one";
  ASSERT_FALSE(model->PutUser(again));
  // After CleanAllTables has emptied users, the recreated user still gets a generation above any
  // used before.
  EXPECT_GT(generation("rotating"), last);
}

TEST_F(RecordsTest, TheUserListEndsAtOneDeadline) {
  auto group = std::make_shared<auth::Group>(auth::Group{.Name = "slow"});
  ASSERT_FALSE(model->PutGroup(*group));
  for (int i = 0; i < 5; ++i) {
    auth::User u;
    u.Name = "user" + std::to_string(i);
    u.Password = "p";
    u.SetGroup(group);
    ASSERT_FALSE(model->PutUser(u));
  }
  // Every group lookup now takes 0.3 s: 1.5 s for the list, past its 1 s.
  ASSERT_FALSE(
      Exec("ALTER TABLE groups RENAME TO groups_data; "
           "CREATE VIEW groups AS SELECT id, name, read_access, write_access, configure_access "
           "FROM groups_data, pg_sleep(0.3);"));
  // A derived pool with one connection and a 1 s timeout. The whole list must finish within that
  // single deadline.
  auto short_pool = pool->Derive({.max_connections = 1, .timeout = 1s, .setup = {}});
  ASSERT_TRUE(short_pool);
  Pgsql slow(*short_pool, "");
  auto users = slow.GetUsers();
  ASSERT_TRUE(users.err);
  EXPECT_NE(users.err.String().find("timeout"), std::string::npos) << users.err.String();
  // The list fails with a timeout, and whatever partial list comes back is shorter than the full
  // six users.
  EXPECT_LT(users.value.size(), 6u);  // admin and user0..user4 would be all
}

TEST_F(RecordsTest, HiddenUsersAreNeverRead) {
  auth::User hidden;
  hidden.Name = "service";
  hidden.Password = "service-secret";
  hidden.Enabled = true;
  hidden.Hidden = true;
  // A hidden user is stored and gets an ID, but every read below skips it without reporting an
  // error.
  ASSERT_FALSE(model->PutUser(hidden));
  ASSERT_GT(hidden.ID, 0);
  auto by_name = model->GetUserByName("service");
  EXPECT_FALSE(by_name.err);
  EXPECT_FALSE(by_name.value);
  auto by_id = model->GetUserByID(hidden.ID);
  EXPECT_FALSE(by_id.err);
  EXPECT_FALSE(by_id.value);
  auto all = model->GetUsers();
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0]->Name, "admin");
}

TEST_F(RecordsTest, UsersLogRoundTripAndFilters) {
  auto admin = model->GetUserByName("admin").value;
  ASSERT_TRUE(admin);
  UsersLogEntry login = Journal(At(1), "user login", "");
  // UserName is left empty; PutUsersLog fills it in from the attached User.
  login.User = admin;
  ASSERT_FALSE(model->PutUsersLog(login));
  EXPECT_EQ(login.UserName, "admin");
  UsersLogEntry command = Journal(At(2), "run command: SetThreshold", "admin");
  command.CircleID = "Кольцо 'A'";
  command.DeviceID = 7;
  command.PortID = 1;
  // Details holds a zero byte, to check that such data is accepted on insert.
  command.Details = {'{', '}', 0};
  ASSERT_FALSE(model->PutUsersLog(command));
  UsersLogEntry unknown = Journal(At(3), "backup", "ghost");
  // An entry that names an unknown user is refused with a database error.
  ExpectDatabaseError(model->PutUsersLog(unknown), "unable to create users log entry: ");

  // An empty action filter matches every action.
  auto all = model->GetUsersLogList(At(0), At(10), "");
  ASSERT_FALSE(all.err) << all.err.String();
  ASSERT_EQ(all.value.size(), 2u);
  auto only = model->GetUsersLogList(At(0), At(10), "run command: SetThreshold");
  ASSERT_FALSE(only.err);
  ASSERT_EQ(only.value.size(), 1u);
  const auto& e = only.value[0];
  EXPECT_EQ(e.UserName, "admin");
  EXPECT_EQ(e.Timestamp, At(2));
  EXPECT_EQ(e.CircleID, "Кольцо 'A'");
  EXPECT_EQ(e.DeviceID, 7);
  EXPECT_EQ(e.PortID, 1);
  EXPECT_TRUE(e.Details.empty());                                        // not read back
  EXPECT_EQ(model->GetUsersLogList(At(2), At(2), "").value.size(), 1u);  // bounds are inclusive

  // Only "user login" entries in the range are deleted. The empty filter that follows removes the
  // rest.
  ASSERT_FALSE(model->DelUsersLogList(At(0), At(10), "user login"));
  EXPECT_EQ(Count("SELECT count(*) FROM users_log"), 1);
  ASSERT_FALSE(model->DelUsersLogList(At(0), At(10), ""));
  EXPECT_EQ(Count("SELECT count(*) FROM users_log"), 0);
}

TEST_F(RecordsTest, UsersLogStoresOverlongAndInvalidTexts) {
  std::string action = "run command: ";
  for (int i = 0; i < 250; ++i) action += "ы";
  UsersLogEntry odd = Journal(At(1), action, "admin");
  // CircleID becomes 122 bytes: a leading NUL, 120 'c', then a byte that is not valid UTF-8.
  odd.CircleID = std::string(120, 'c') + "\xff";
  odd.CircleID.insert(0, 1, '\0');
  ASSERT_FALSE(model->PutUsersLog(odd));

  auto all = model->GetUsersLogList(At(0), At(10), "");
  ASSERT_FALSE(all.err) << all.err.String();
  ASSERT_EQ(all.value.size(), 1u);
  // The stored action is cut to 200 characters, not bytes. "run command: " is 13 one-byte
  // characters and each "ы" takes two bytes, so 187 of them complete the 200.
  EXPECT_EQ(all.value[0].Action, action.substr(0, 13 + 187 * 2));  // 200 characters
  // The leading NUL comes back as the three bytes shown, followed by 99 of the 'c's. The invalid
  // last byte does not survive.
  EXPECT_EQ(all.value[0].CircleID, "\xEF\xBF\xBD" + std::string(99, 'c'));
}

TEST_F(RecordsTest, SystemLogLevelsAreMatchedAsPlainText) {
  const LogEntry entries[] = {
      Line(At(3), "warning", "w", "level=warning msg=w\n"),
      Line(At(1), "info", "Тест \"1\" \\", "full 1"),
      Line(At(2), "it's", "q", "q"),
      Line(At(4), "error", "e", "e"),
  };
  // The entries were listed out of time order, to check that reads sort them by time.
  for (const auto& e : entries) ASSERT_FALSE(model->PutSystemLog(e));

  auto all = model->GetSystemLogList(At(0), At(10), {});
  ASSERT_FALSE(all.err) << all.err.String();
  ASSERT_EQ(all.value.size(), 4u);
  EXPECT_EQ(all.value[0].Timestamp, At(1));  // oldest first
  EXPECT_EQ(all.value[0].Message, "Тест \"1\" \\");
  EXPECT_EQ(all.value[3].Level, "error");

  // Level filters match whole values, and a level containing a quote matches itself.
  auto quoted = model->GetSystemLogList(At(0), At(10), {"it's", "warning"});
  ASSERT_FALSE(quoted.err) << quoted.err.String();
  ASSERT_EQ(quoted.value.size(), 2u);
  EXPECT_EQ(quoted.value[0].Level, "it's");
  EXPECT_EQ(quoted.value[1].Level, "warning");
  // A level written like an SQL condition is compared as literal text: it finds no row and raises
  // no error.
  auto injection = model->GetSystemLogList(At(0), At(10), {"x' OR '1'='1"});
  ASSERT_FALSE(injection.err);
  EXPECT_TRUE(injection.value.empty());

  // This removes the "it's" and "error" rows. The next call, with no level filter and the upper
  // bound At(3), also catches the warning stamped exactly at At(3), since bounds are inclusive.
  ASSERT_FALSE(model->DelSystemLogList(At(0), At(10), {"it's", "error"}));
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 2);
  ASSERT_FALSE(model->DelSystemLogList(At(0), At(3), {}));
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 0);
}

TEST_F(RecordsTest, StartsRecordTheTimeOfTheCall) {
  const auto before = util::Time::Now();
  Start start;
  start.Timestamp = At(0);
  start.Checksum = {0xde, 0x00, 0xad};
  start.Version = "1.2.29";
  // The At(0) timestamp is not what gets stored. The stored time is the time of the call, checked
  // against `before` with 1000 ns of slack.
  ASSERT_FALSE(model->PutStart(start));
  auto starts = model->GetStarts();
  ASSERT_FALSE(starts.err) << starts.err.String();
  ASSERT_EQ(starts.value.size(), 1u);
  EXPECT_GT(starts.value[0].ID, 0);
  EXPECT_GE(starts.value[0].Timestamp.UnixNano() + 1000, before.UnixNano());
  EXPECT_EQ(starts.value[0].Checksum, (std::vector<std::uint8_t>{0xde, 0x00, 0xad}));
  EXPECT_EQ(starts.value[0].Version, "1.2.29");
}

}  // namespace
}  // namespace velmor::types::model
