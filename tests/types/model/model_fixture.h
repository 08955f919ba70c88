#pragma once
// A data model over an empty schema of the process's test database.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/pool.h"
#include "db/test_database.h"
#include "types/model/pgsql.h"

namespace velmor::types::model {

inline constexpr char kAdminPassword[] = "initial-admin-secret";

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    // The password only shows whether it is masked in errors (the test cluster trusts local users).
    auto p =
        db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN() + " password=hunter2",
                       {.max_connections = 4, .timeout = std::chrono::seconds(20), .setup = {}});
    ASSERT_TRUE(p) << p.error().String();
    pool = *p;
    ASSERT_FALSE(Exec("DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;"));
    model = std::make_shared<Pgsql>(pool, kAdminPassword);
  }

  verrors::Error Exec(const std::string& script) {
    return pool->Script(db::After(std::chrono::seconds(20)), script);
  }
  std::int64_t Count(const std::string& query) {
    auto rows = pool->Query(db::After(std::chrono::seconds(20)), query);
    EXPECT_TRUE(rows) << query << ": " << (rows ? "" : rows.error().String());
    return rows ? (*rows)[0].Get<std::int64_t>(0).value_or(-1) : -1;
  }
  // Asserts a "database error" with that message start, the type and the masked DSN.
  static void ExpectDatabaseError(const verrors::Error& err, std::string_view message_start) {
    ASSERT_TRUE(err);
    const auto* v = err.AsVelmorError();
    ASSERT_NE(v, nullptr) << err.String();
    EXPECT_TRUE(v->IsType(verrors::kDatabaseError)) << v->ErrType();
    EXPECT_TRUE(v->String().starts_with(message_start)) << v->String();
    EXPECT_EQ(v->Fields().at("db_type"), "postgres");
    const std::string dsn = v->Fields().at("db_dsn").get<std::string>();
    EXPECT_NE(dsn.find("password=xxxxx"), std::string::npos) << dsn;
    EXPECT_EQ(dsn.find("hunter2"), std::string::npos) << dsn;
  }

  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<Pgsql> model;
};

}  // namespace velmor::types::model
