#pragma once
// A fresh, uniquely named database on the test cluster for one test process,
// dropped when the process ends. The cluster comes from VELMOR_TEST_DSN;
// without it the tests that need a database skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/pool.h"
#include "util/format.h"

namespace velmor::testing {

class TestDatabase {
 public:
  // The process's database, made on first use; nullptr when VELMOR_TEST_DSN is
  // unset or the cluster cannot be reached (the reason is in SkipReason()).
  static TestDatabase* Get() {
    static std::unique_ptr<TestDatabase> db = Make();
    return db.get();
  }
  static std::string& SkipReason() {
    static std::string reason;
    return reason;
  }

  ~TestDatabase() {
    // Other connections of this process (pools held by tests) are ended too.
    (void)admin_->Exec(db::After(std::chrono::seconds(30)),
                       util::Sprintf("DROP DATABASE IF EXISTS %s WITH (FORCE)", name_));
  }

  // The DSN of the fresh database.
  const std::string& DSN() const { return dsn_; }
  // The DSN of the cluster as given.
  const std::string& AdminDSN() const { return admin_dsn_; }
  const std::string& Name() const { return name_; }

 private:
  static std::unique_ptr<TestDatabase> Make() {
    const char* env = std::getenv("VELMOR_TEST_DSN");
    if (!env || !*env) {
      SkipReason() = "VELMOR_TEST_DSN is not set: start scripts/pg.sh and export its DSN";
      return nullptr;
    }
    auto admin = db::Pool::Open(
        env, {.max_connections = 1, .timeout = std::chrono::seconds(30), .setup = {}});
    if (!admin) {
      SkipReason() = "VELMOR_TEST_DSN: " + admin.error().String();
      return nullptr;
    }
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    const std::string name = util::Sprintf("velmor_test_%d_%d", ::getpid(), stamp % 1000000000);
    if (auto err = (*admin)->Exec(db::After(std::chrono::seconds(30)), "CREATE DATABASE " + name)) {
      SkipReason() = "cannot create a test database: " + err.String();
      return nullptr;
    }
    return std::unique_ptr<TestDatabase>(new TestDatabase(env, name, std::move(*admin)));
  }

  TestDatabase(std::string admin_dsn, std::string name, std::shared_ptr<db::Pool> admin)
      : admin_dsn_(std::move(admin_dsn)),
        name_(std::move(name)),
        dsn_(admin_dsn_ + " dbname=" + name_),
        admin_(std::move(admin)) {}

  std::string admin_dsn_;
  std::string name_;
  std::string dsn_;
  std::shared_ptr<db::Pool> admin_;
};

}  // namespace velmor::testing

// Skips the current test when there is no test database.
#define VELMOR_REQUIRE_DATABASE()                                    \
  do {                                                               \
    if (!::velmor::testing::TestDatabase::Get()) {                   \
      GTEST_SKIP() << ::velmor::testing::TestDatabase::SkipReason(); \
    }                                                                \
  } while (false)
