// The system log and journal answers, written page by page, against the
// answer the whole list gave: the same bytes, and never the whole list held.
#include <gtest/gtest.h>

#include <algorithm>

#include "processors/api/history.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/model/model_fixture.h"
#include "types/users_log_entry.h"

namespace velmor::processors::api {
namespace {

using namespace std::chrono_literals;
using types::model::ModelTest;

constexpr std::int64_t kBase = 1744273500;  // Unix seconds of the first row

class LogAnswersTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
  }

  // `n` rows of each table, stored out of time order and several to a second,
  // so that pages end inside a run of equal times; texts that JSON has to escape.
  void Fill(int n) {
    ASSERT_FALSE(Exec(util::Sprintf(
        "INSERT INTO logs (timestamp, level, message, full_message) "
        "SELECT to_timestamp(%d + (i * 7) %% 997), (ARRAY['error','warning','info','debug'])[1 + i "
        "%% 4], "
        "'line ' || i || ' \"ы\" \\', 'time=x level=y msg=\"line ' || i || '\"' || chr(10) "
        "FROM generate_series(1, %d) i;"
        "INSERT INTO users_log (\"user\", timestamp, circle_id, device_id, port_id, action, "
        "details) SELECT 'admin', to_timestamp(%d + (i * 7) %% 997), 'c' || (i %% 5), i %% 256, i "
        "%% 3, "
        "(ARRAY['user login','clear events'])[1 + i %% 2], '\\x7b7d'::bytea "
        "FROM generate_series(1, %d) i;",
        kBase, n, kBase, n)));
  }

  // The answer as the whole list gave it: the JSON null or the array of rows,
  // the system log in time order, the journal in the order it was stored.
  std::string WholeSystemLog(const std::vector<std::string>& levels) {
    std::string statement =
        "SELECT timestamp, level, message, full_message FROM logs WHERE timestamp >= $1 AND "
        "timestamp <= $2";
    std::vector<db::Param> params = {db::ToParam(Begin()), db::ToParam(End())};
    if (!levels.empty()) {
      statement += " AND level IN (";
      for (std::size_t i = 0; i < levels.size(); ++i) {
        statement += (i ? ", $" : "$") + std::to_string(3 + i);
        params.push_back(db::ToParam(levels[i]));
      }
      statement += ")";
    }
    auto rows = pool->QueryParams(db::After(20s), statement + " ORDER BY timestamp, id", params);
    EXPECT_TRUE(rows) << rows.error().String();
    util::Json list = nullptr;
    for (const db::Row row : *rows) {
      types::LogEntry e;
      EXPECT_FALSE(row.Scan(e.Timestamp, e.Level, e.Message, e.FullMessage));
      if (list.is_null()) list = util::Json::array();
      list.push_back(e.JSON());
    }
    return util::Dump(list);
  }

  std::string WholeJournal(const std::string& action) {
    std::string statement =
        "SELECT \"user\", timestamp, circle_id, device_id, port_id, action FROM users_log "
        "WHERE timestamp >= $1 AND timestamp <= $2";
    std::vector<db::Param> params = {db::ToParam(Begin()), db::ToParam(End())};
    if (!action.empty()) {
      statement += " AND action = $3";
      params.push_back(db::ToParam(action));
    }
    auto rows = pool->QueryParams(db::After(20s), statement + " ORDER BY id", params);
    EXPECT_TRUE(rows) << rows.error().String();
    util::Json list = nullptr;
    for (const db::Row row : *rows) {
      types::UsersLogEntry e;
      std::optional<std::uint8_t> device_id, port_id;
      EXPECT_FALSE(row.Scan(e.UserName, e.Timestamp, e.CircleID, device_id, port_id, e.Action));
      e.DeviceID = device_id.value_or(0);
      e.PortID = port_id.value_or(0);
      if (list.is_null()) list = util::Json::array();
      list.push_back(e.JSON());
    }
    return util::Dump(list);
  }

  // The answer written piece by piece; `largest` is the largest piece.
  static std::string Written(const verrors::Result<JSONRows>& rows, std::size_t* largest) {
    EXPECT_TRUE(rows) << rows.error().String();
    std::string out;
    *largest = 0;
    EXPECT_FALSE(WriteJSONRows(*rows, [&](std::string_view piece) {
      out.append(piece);
      *largest = std::max(*largest, piece.size());
      return verrors::Error();
    }));
    return out;
  }

  static util::Time Begin() { return util::Time::FromUnixNano(0); }
  static util::Time End() { return util::Time::FromUnixNano((kBase + 100000) * 1000000000LL); }
};

TEST_F(LogAnswersTest, PagedAnswersAreTheBytesOfTheWholeList) {
  struct Case {
    int rows;
    std::size_t page_rows;
  };
  const Case cases[] = {{0, 1000}, {1, 1000}, {1, 1}, {3000, 1000}, {3000, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, pages of " << c.page_rows);
    ASSERT_FALSE(Exec("TRUNCATE logs, users_log"));
    ASSERT_NO_FATAL_FAILURE(Fill(c.rows));
    std::size_t largest = 0;
    for (const auto& [level, levels] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"", {}}, {"WARN", {"error", "warning"}}, {"err", {"error"}}}) {
      const auto whole = WholeSystemLog(levels);
      EXPECT_EQ(Written(ReadSystemLogs(*model, Begin(), End(), level, c.page_rows), &largest),
                whole)
          << level;
    }
    for (const std::string action : {"", "clear events"}) {
      const auto whole = WholeJournal(action);
      EXPECT_EQ(Written(ReadUsersLogs(*model, Begin(), End(), action, c.page_rows), &largest),
                whole)
          << action;
    }
  }
}

// The text goes out in pieces of bounded size however many rows there are.
TEST_F(LogAnswersTest, LongAnswersGoOutInBoundedPieces) {
  ASSERT_NO_FATAL_FAILURE(Fill(20000));
  std::size_t largest = 0;
  const auto all = Written(ReadSystemLogs(*model, Begin(), End(), ""), &largest);
  EXPECT_GT(all.size(), 1000000u);
  EXPECT_LT(largest, 80u * 1024);
  const auto journal = Written(ReadUsersLogs(*model, Begin(), End(), ""), &largest);
  EXPECT_GT(journal.size(), 1000000u);
  EXPECT_LT(largest, 80u * 1024);
}

// With a limit the answer is the newest rows up to `end` and nothing more,
// however large the range: the operator's feed opens on it and asks for
// older rows (an earlier `end`) when wanted.
TEST_F(LogAnswersTest, EventsUpToALimitAreTheNewestBeforeTheEnd) {
  ASSERT_FALSE(Exec("TRUNCATE events"));
  for (int i = 0; i < 30; ++i) {
    types::Event e;
    e.Time = util::Time::FromUnixNano((kBase + i) * 1000000000LL);
    e.Type = "alarm";
    e.Message = "Alarm state";
    e.CircleID = "c1";
    e.DeviceID = 1;
    ASSERT_FALSE(model->PutEvent(e));
  }
  const auto second = [](int i) { return (kBase + i) * 1000000000LL; };
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t page_rows;
    int end;                // offset of the end from the first row
    std::vector<int> want;  // offsets, newest first
  } cases[] = {
      {5, 1000, 29, {29, 28, 27, 26, 25}},
      {5, 2, 29, {29, 28, 27, 26, 25}},  // the limit, not the page size
      {3, 1000, 10, {10, 9, 8}},         // older rows: an earlier end, inclusive
      {100, 1000, 1, {1, 0}},
      {std::nullopt, 4, 5, {5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit.value_or(0) << " up to " << c.end);
    auto history = ReadEvents(
        *model, nullptr, Begin(), util::Time::FromUnixNano(second(c.end)),
        [](const std::string& t) { return t; }, c.page_rows, c.limit);
    ASSERT_TRUE(history) << history.error().String();
    std::vector<int> got;
    EXPECT_FALSE(history->pages([&](const Events& page) {
      for (const auto& e : page)
        got.push_back(static_cast<int>(e->Time.UnixNano() / 1000000000LL - kBase));
      return verrors::Error();
    }));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LogAnswersTest, AFailingDatabaseIsKnownBeforeTheAnswerStarts) {
  ASSERT_FALSE(Exec("DROP TABLE logs; DROP TABLE users_log"));
  EXPECT_FALSE(ReadSystemLogs(*model, Begin(), End(), ""));
  EXPECT_FALSE(ReadUsersLogs(*model, Begin(), End(), ""));
}

}  // namespace
}  // namespace velmor::processors::api
