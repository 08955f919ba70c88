/*
 * Checks what InitDatabase builds on an empty PostgreSQL public schema and what it leaves alone on
 * later runs, looking through the system catalog as well as the Pgsql model. The catalog query
 * flattens columns, indexes and constraints into sorted lines, so a whole schema can be compared
 * as one string. Cases cover: seeding the admin user and group with ID 0; upgrades that add
 * is_hidden and token_generation; giving the admin its group back; refusing a new database without
 * an initial password; the order in which CleanAllTables stops; error texts on a missing schema;
 * and the process model that follows db::Init.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "model_fixture.h"
#include "types/auth/user.h"
#include "types/log_entry.h"
#include "types/model/schema.h"
#include "types/start.h"
#include "types/users_log_entry.h"

namespace velmor::types::model {
namespace {

using namespace std::chrono_literals;

// Tables, columns, indexes and constraints of the schema, one line each.
constexpr char kCatalog[] = R"sql(
SELECT string_agg(line, E'\n' ORDER BY line) FROM (
  SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||
         coalesce(column_default, '') AS line
    FROM information_schema.columns WHERE table_schema = 'public'
  UNION ALL SELECT indexname || ' ' || indexdef FROM pg_indexes WHERE schemaname = 'public'
  UNION ALL SELECT conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint
    WHERE connamespace = 'public'::regnamespace
) AS catalog
)sql";

// Returns "" when the query fails or string_agg yields null, which happens on a schema with no
// objects.
std::string Catalog(db::Pool& pool) {
  auto rows = pool.Query(db::After(20s), kCatalog);
  EXPECT_TRUE(rows);
  return rows ? (*rows)[0].Get<std::string>(0).value_or("") : "";
}

TEST_F(ModelTest, SchemaOnAnEmptyDatabaseSeedsTheAdministrator) {
  ASSERT_FALSE(model->InitDatabase());
  // Each table must exist exactly once in the public schema.
  for (const char* table : {"tags", "devices", "circles", "events", "groups", "users", "starts",
                            "users_log", "logs", "alarms"}) {
    EXPECT_EQ(
        Count(std::string(
                  "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = '") +
              table + "'"),
        1)
        << table;
  }
  const std::string catalog = Catalog(*pool);
  for (const char* object :
       {"events_timestamp_index", "logs_timestamp_index", "users_name_uindex", "groups_id_uindex",
        "groups_name_uindex", "users_log_id_uindex", "tags_fk", "users_groups_id_fk",
        "users_log_users_name_fk", "circles_pk", "devices_pk", "tags_pk", "alarms_pk",
        "users.is_hidden boolean NO false"}) {
    EXPECT_NE(catalog.find(object), std::string::npos) << object;
  }

  auto admin = model->GetUserByName("admin");
  ASSERT_FALSE(admin.err) << admin.err.String();
  ASSERT_TRUE(admin.value);
  // The admin is seeded with ID 0 and the initial password that was given to Pgsql.
  EXPECT_EQ(admin.value->ID, 0);
  EXPECT_TRUE(admin.value->Enabled);
  EXPECT_TRUE(admin.value->IsPasswordEqual(kAdminPassword));
  ASSERT_TRUE(admin.value->GetGroup());
  EXPECT_EQ(
      *admin.value->GetGroup(),
      (auth::Group{
          .ID = 0, .Name = "admin", .CanRead = true, .CanWrite = true, .CanConfigure = true}));
}

TEST_F(ModelTest, SchemaOnAnExistingDatabaseChangesNothing) {
  ASSERT_FALSE(model->InitDatabase());
  auth::User u;
  u.Name = "operator";
  u.Password = "x";
  ASSERT_FALSE(model->PutUser(u));
  // The admin changed their password since: a later start must keep it.
  auto admin = model->GetUserByName("admin").value;
  ASSERT_TRUE(admin);
  admin->Password = "changed";
  ASSERT_FALSE(model->PutUser(*admin));
  const std::string before = Catalog(*pool);

  // A second model with a different initial password. On an existing database InitDatabase ignores
  // it, so the admin's changed password stays.
  Pgsql other_password(pool, "another-initial-password");
  ASSERT_FALSE(other_password.InitDatabase());
  ASSERT_FALSE(model->InitDatabase());
  // The catalog is unchanged. The rows left are the admin and "operator" users and the single
  // admin group.
  EXPECT_EQ(Catalog(*pool), before);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM groups"), 1);
  EXPECT_TRUE(model->GetUserByName("admin").value->IsPasswordEqual("changed"));
}

TEST_F(ModelTest, SchemaAddsIsHiddenToAnOldUsersTable) {
  ASSERT_FALSE(model->InitDatabase());
  // Mimics an older users table without is_hidden, which holds two extra rows.
  ASSERT_FALSE(
      Exec("ALTER TABLE users DROP COLUMN is_hidden;"
           "INSERT INTO users (name, hash, is_enabled) VALUES ('old1', '\\x00', true), ('old2', "
           "'\\x01', false);"));
  ASSERT_FALSE(model->InitDatabase());
  // The added column is false for the old rows and for the admin, three rows in all.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE is_hidden = false"), 3);
  auto users = model->GetUsers();
  ASSERT_FALSE(users.err) << users.err.String();
  EXPECT_EQ(users.value.size(), 3u);
}

TEST_F(ModelTest, StartGivesTheAdministratorItsGroupBack) {
  ASSERT_FALSE(model->InitDatabase());
  // The group deleted (its users keep no group), or only the link lost.
  for (const char* loss : {"DELETE FROM groups WHERE id = 0",
                           "UPDATE users SET group_id = NULL WHERE name = 'admin'"}) {
    ASSERT_FALSE(Exec(loss)) << loss;
    auto before = model->GetUserByName("admin").value;
    ASSERT_TRUE(before);
    // Both kinds of loss leave the admin without a GroupID before InitDatabase runs again.
    ASSERT_FALSE(before->GroupID) << loss;
    ASSERT_FALSE(model->InitDatabase());
    auto admin = model->GetUserByName("admin").value;
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->GetGroup()) << loss;
    EXPECT_EQ(
        *admin->GetGroup(),
        (auth::Group{
            .ID = 0, .Name = "admin", .CanRead = true, .CanWrite = true, .CanConfigure = true}))
        << loss;
  }
  // Other groupless users stay so.
  auth::User u;
  u.Name = "loose";
  u.Password = "x";
  ASSERT_FALSE(model->PutUser(u));
  // InitDatabase restores only the admin's group and leaves other groupless users as they are.
  ASSERT_FALSE(model->InitDatabase());
  EXPECT_FALSE(model->GetUserByName("loose").value->GroupID);
}

TEST_F(ModelTest, SchemaAddsTokenGenerationsKeepingOldTokensValid) {
  ASSERT_FALSE(model->InitDatabase());
  ASSERT_FALSE(
      Exec("ALTER TABLE users DROP COLUMN token_generation;"
           "INSERT INTO users (name, hash, is_enabled) VALUES ('old', '\\x00', true);"));
  ASSERT_FALSE(model->InitDatabase());
  // Rows older than the column keep 0, which tokens without the claim carry.
  EXPECT_EQ(model->GetUserByName("old").value->TokenGeneration, 0);
  EXPECT_EQ(model->GetUserByName("admin").value->TokenGeneration, 0);
  auth::User u;
  u.Name = "new";
  u.Password = "x";
  ASSERT_FALSE(model->PutUser(u));
  // A user created after the upgrade gets a generation above 0.
  EXPECT_GT(model->GetUserByName("new").value->TokenGeneration, 0);
}

TEST_F(ModelTest, WithoutAnInitialPasswordANewDatabaseIsRefused) {
  Pgsql no_password(pool, "");
  auto err = no_password.InitDatabase();
  // Refused with a database error whose text includes kNoAdminPassword.
  ExpectDatabaseError(err, "unable to initialize database: ");
  EXPECT_NE(err.String().find(kNoAdminPassword), std::string::npos) << err.String();
  // One transaction: nothing of the script stays behind.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 0);

  // A database that has its admin already needs no password.
  ASSERT_FALSE(model->InitDatabase());
  // Once the admin exists, an empty initial password is accepted.
  EXPECT_FALSE(no_password.InitDatabase());
}

TEST_F(ModelTest, CleanAllTablesEmptiesAllButStarts) {
  ASSERT_FALSE(model->InitDatabase());
  // Puts one row in each table, with the device linked to the tag.
  ASSERT_FALSE(Exec(
      "INSERT INTO logs (timestamp, level, message, full_message) VALUES (now(), 'info', 'm', 'f');"
      "INSERT INTO events (timestamp, type, circle_id, device_id, message) VALUES (now(), 'alarm', "
      "'c', 1, 'm');"
      "INSERT INTO users_log (\"user\", timestamp, circle_id, action) VALUES ('admin', now(), '', "
      "'backup');"
      "INSERT INTO tags (name) VALUES ('t');"
      "INSERT INTO devices (id, type, tag_id, enabled) SELECT 'c.1', 'device', id, true FROM tags;"
      "INSERT INTO circles (id, type, enabled) VALUES ('c', 'udp', true);"
      "INSERT INTO starts (timestamp, checksum, version) VALUES (now(), '\\x00', '1');"));
  ASSERT_FALSE(model->CleanAllTables());
  for (const char* table :
       {"logs", "events", "users_log", "devices", "circles", "tags", "users", "groups"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // starts is the one table that CleanAllTables leaves alone.
  EXPECT_EQ(Count("SELECT count(*) FROM starts"), 1);
}

TEST_F(ModelTest, CleanAllTablesStopsAtTheFirstFailure) {
  ASSERT_FALSE(model->InitDatabase());
  ASSERT_FALSE(Exec(
      "INSERT INTO logs (timestamp, level, message, full_message) VALUES (now(), 'info', 'm', 'f');"
      "INSERT INTO users_log (\"user\", timestamp, circle_id, action) VALUES ('admin', now(), '', "
      "'backup');"
      "INSERT INTO devices (id, type, enabled) VALUES ('c', 'circle', true);"
      "INSERT INTO circles (id, type, enabled) VALUES ('c', 'udp', true);"
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'kept'; END $$;"
      "CREATE TRIGGER keep BEFORE DELETE ON devices FOR EACH ROW EXECUTE FUNCTION refuse();"));
  // A trigger makes deletes from devices fail. logs and users_log stay empty, so their earlier
  // deletes are not undone. circles, users and groups, which come after devices, keep their rows.
  auto err = model->CleanAllTables();
  ExpectDatabaseError(err, "unable to clean table 'devices': ");
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM users_log"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM circles"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM groups"), 1);
}

TEST_F(ModelTest, OperationsOnAMissingSchemaReportDatabaseErrors) {
  Start start;
  start.Version = "1";
  ExpectDatabaseError(
      model->PutStart(start),
      "unable to put start information to database: ERROR: relation \"starts\" does not exist");
  ExpectDatabaseError(model->GetStarts().err, "unable to get starts information from database: ");
  ExpectDatabaseError(model->GetUsers().err, "unable to get user list: ");
  ExpectDatabaseError(model->GetUserByName("x").err, "unable to scan user by name=x: ");
  // GetGroupByID returns its error through error() instead of an err field.
  ExpectDatabaseError(model->GetGroupByID(5).error(), "unable to scan group by ID=5: ");
  // The one operation that returns the driver's error as it is.
  auto plain = model->PutGroupWithID(auth::Group{.ID = 3, .Name = "g"});
  ASSERT_TRUE(plain);
  // The driver's error is not wrapped as a velmor error.
  EXPECT_EQ(plain.AsVelmorError(), nullptr);
}

}  // namespace
}  // namespace velmor::types::model

namespace velmor::types::model {
namespace {

TEST(ProcessModel, FollowsTheProcessPool) {
  VELMOR_REQUIRE_DATABASE();
  // With a database type other than postgres, Init makes no model and Get returns null.
  ASSERT_FALSE(db::Init("other", "", {}));
  Init(kAdminPassword);
  EXPECT_EQ(Get(), nullptr);
  ASSERT_FALSE(db::Init("postgres", ::velmor::testing::TestDatabase::Get()->DSN(),
                        std::chrono::seconds(20)));
  // Once the pool is postgres, Init makes a model that Get returns.
  Init(kAdminPassword);
  DataModel* made = Get();
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->InitDatabase());
  // A pointer once handed out stays valid: later calls change nothing.
  Init("another-password");
  EXPECT_EQ(Get(), made);
}

}  // namespace
}  // namespace velmor::types::model
