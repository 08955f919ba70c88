// Several operations of the data model committed or rolled back together.
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "types/auth/group.h"
#include "types/log_entry.h"

namespace velmor::types::model {
namespace {

class TransactionTest : public ModelTest {
 protected:
  // Each test starts from the schema and a single group, the state that Reset restores before
  // every case.
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
    Reset();
  }
  // One group, "kept", and nothing else.
  void Reset() {
    // The cleaning and the put run in one transaction, so if either fails, the previous state
    // stays whole.
    ASSERT_FALSE(model->InTransaction([](DataModel& tx) {
      if (auto err = tx.CleanAllTables()) return err;
      return tx.PutGroupWithID(auth::Group{.ID = 7, .Name = "kept", .CanRead = true});
    }));
  }
  // Sorted so the comparison does not depend on the order in which rows come back.
  std::vector<std::string> GroupNames() {
    std::vector<std::string> names;
    for (const auto& g : model->GetGroups().value) names.push_back(g.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// After each call, "kept" alone means nothing of the work survived, the cleaning included.
TEST_F(TransactionTest, CommitsEverythingOrNothing) {
  struct Case {
    const char* name;
    std::function<verrors::Error(DataModel&)> work;
    std::vector<std::string> groups_after;
  } cases[] = {
      {"success commits",
       [](DataModel& tx) {
         if (auto err = tx.CleanAllTables()) return err;
         return tx.PutGroupWithID(auth::Group{.ID = 1, .Name = "new"});
       },
       {"new"}},
      {"returned error rolls back",
       [](DataModel& tx) {
         if (auto err = tx.CleanAllTables()) return err;
         if (auto err = tx.PutGroupWithID(auth::Group{.ID = 1, .Name = "new"})) return err;
         return verrors::Error::Plain("later record is bad");
       },
       {"kept"}},
      {"failed statement rolls back even when the error is ignored",
       [](DataModel& tx) {
         (void)tx.CleanAllTables();
         (void)tx.PutGroupWithID(auth::Group{.ID = 1, .Name = "a"});
         (void)tx.PutGroupWithID(auth::Group{.ID = 1, .Name = "b"});  // same id: fails
         // No error is returned, yet the duplicate ID made a statement fail, and the expectation
         // shows the transaction still rolled back.
         return verrors::Error();
       },
       {"kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    (void)model->InTransaction(c.work);
    EXPECT_EQ(GroupNames(), c.groups_after);
  }
}

// GroupNames reads through the model, not through tx, so it sees only committed data: "kept"
// inside the transaction and "new" after it.
TEST_F(TransactionTest, OthersSeeChangesOnlyAfterCommit) {
  std::vector<std::string> seen_inside;
  ASSERT_FALSE(model->InTransaction([&](DataModel& tx) {
    if (auto err = tx.CleanAllTables()) return err;
    if (auto err = tx.PutGroupWithID(auth::Group{.ID = 1, .Name = "new"})) return err;
    seen_inside = GroupNames();  // through the pool: another connection
    return verrors::Error();
  }));
  EXPECT_EQ(seen_inside, std::vector<std::string>{"kept"});
  EXPECT_EQ(GroupNames(), std::vector<std::string>{"new"});
  // No session of this database may be left idle inside a transaction once InTransaction has
  // returned.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "state LIKE 'idle in transaction%'"),
            0);
}

}  // namespace
}  // namespace velmor::types::model
