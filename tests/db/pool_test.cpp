/*
 * Runs Pool against the per-process test database and skips when VELMOR_REQUIRE_DATABASE finds
 * none. Each PoolTest opens its own pool of at most four connections, and Soon() gives every call
 * a 20 s deadline. The tests cover round-tripping and refusing values, server errors, scripts, the
 * rules for reusing connections, deadlines while running and while waiting, replacement of killed
 * connections, setup statements, forced UTF8 and an unreachable server. The last suite drives the
 * process-wide Init, Get and Check instead of a fixture pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/pool.h"
#include "db/test_database.h"

namespace velmor::db {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    auto p = Pool::Open(testing::TestDatabase::Get()->DSN(),
                        {.max_connections = 4, .timeout = 20s, .setup = {}});
    ASSERT_TRUE(p) << p.error().String();
    pool = *p;
  }
  // Used for calls that are expected to finish; only the deadline tests pass shorter ones.
  Deadline Soon() const { return After(20s); }

  std::shared_ptr<Pool> pool;
};

TEST_F(PoolTest, ValuesRoundTripThroughBoundParameters) {
  const std::string texts[] = {"it's a \"quote\"", "back\\slash \\x00 and '; DROP TABLE t; --",
                               "Кириллица: Тревога", "", "tab\tnew\nline"};
  for (const auto& text : texts) {
    auto rows = pool->Query(Soon(), "SELECT $1::text, length($1::text)", text);
    ASSERT_TRUE(rows) << rows.error().String();
    EXPECT_EQ((*rows)[0].Get<std::string>(0).value(), text);
  }

  // Binary values must come back byte for byte, including zero bytes inside the data.
  const Bytes bytes = {0x00, 0x27, 0x5c, 0xff, 0x00, 0x80};
  const auto t = util::Time::FromUnixNano(1744273511123456789);
  auto rows = pool->Query(
      Soon(), "SELECT $1::bytea, $2::bigint, $3::int, $4::bool, $5::timestamptz, $6::jsonb", bytes,
      std::int64_t{-9007199254740993}, 255, true, t, util::Json{{"b", 1}, {"a", "Тест"}});
  ASSERT_TRUE(rows) << rows.error().String();
  Bytes got_bytes;
  std::int64_t big = 0;
  // A uint8 target must accept 255 read from an int column.
  std::uint8_t small = 0;
  bool flag = false;
  util::Time got_time;
  util::Json json;
  ASSERT_FALSE((*rows)[0].Scan(got_bytes, big, small, flag, got_time, json));
  EXPECT_EQ(got_bytes, bytes);
  EXPECT_EQ(big, -9007199254740993);
  EXPECT_EQ(small, 255);
  EXPECT_TRUE(flag);
  // Stored to the microsecond, rounded down.
  EXPECT_EQ(got_time.UnixNano(), 1744273511123456000);
  EXPECT_EQ(json, (util::Json{{"a", "Тест"}, {"b", 1}}));  // jsonb orders keys
}

TEST_F(PoolTest, NullsAndTheZeroTime) {
  auto rows =
      pool->Query(Soon(), "SELECT $1::text, $2::int, $3::timestamptz, $3::timestamptz::text",
                  std::nullopt, std::optional<int>(), util::Time());
  ASSERT_TRUE(rows) << rows.error().String();
  const Row row = (*rows)[0];
  // Each target starts non-empty so the checks prove that Scan overwrote it with NULL or the zero
  // time.
  std::optional<std::string> text = "x";
  std::optional<int> number = 1;
  util::Time zero = util::Time::Now();
  std::string zero_text;
  ASSERT_FALSE(row.Scan(text, number, zero, zero_text));
  EXPECT_FALSE(text);
  EXPECT_FALSE(number);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero_text.starts_with("0001-01-01 00:00:00")) << zero_text;
  // A NULL into a plain value is an error naming the column.
  auto plain = row.Get<std::string>(0);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().String().find("NULL"), std::string::npos);
}

TEST_F(PoolTest, ReadersRefuseOtherTypesAndOutOfRangeValues) {
  auto rows = pool->Query(Soon(), "SELECT 'x'::text AS word, 300::int AS n, 1.5::numeric AS r");
  ASSERT_TRUE(rows);
  const Row row = (*rows)[0];
  // Each read must fail on a type mismatch: text into an integer, int into bool, numeric into
  // string, and column 7 of three.
  EXPECT_FALSE(row.Get<std::int64_t>(0));
  EXPECT_FALSE(row.Get<bool>(1));
  EXPECT_FALSE(row.Get<std::uint8_t>(1));  // 300 does not fit
  // int16 holds 300, so the refusal above is a range check, not a type check.
  EXPECT_EQ(row.Get<std::int16_t>(1).value(), 300);
  EXPECT_FALSE(row.Get<std::string>(2));
  EXPECT_FALSE(row.Get<std::string>(7));
  // The error names the column by its alias, in quotes.
  EXPECT_NE(row.Get<std::int64_t>(0).error().String().find("\"word\""), std::string::npos);
}

TEST_F(PoolTest, TextWithANulByteIsRefusedNotCut) {
  auto rows = pool->Query(Soon(), "SELECT $1::text", std::string("ab\0cd", 5));
  // The call must fail outright rather than send "ab".
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().String().find("NUL"), std::string::npos);
}

TEST_F(PoolTest, ServerErrorsAreOneLineWithTheState) {
  auto rows = pool->Query(Soon(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().String(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The connection stays usable after an error.
  EXPECT_FALSE(pool->Exec(Soon(), "SELECT 1"));
}

TEST_F(PoolTest, ScriptsRunEveryStatementAndStopAtAnError) {
  // The first script leaves two rows. The second script's 1/0 must also roll back its insert of 3,
  // and its insert of 4 never runs.
  ASSERT_FALSE(pool->Script(
      Soon(), "CREATE TABLE s (v int); INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);"));
  auto err =
      pool->Script(Soon(), "INSERT INTO s VALUES (3); SELECT 1/0; INSERT INTO s VALUES (4);");
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("division by zero"), std::string::npos);
  // A multi-statement text is one transaction: the failure undoes its first insert.
  auto rows = pool->Query(Soon(), "SELECT count(*) FROM s");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0).value(), 2);
  // Query is used for a DELETE so that Affected() can report the two rows removed.
  auto affected = pool->Query(Soon(), "DELETE FROM s WHERE v > $1", 0);
  ASSERT_TRUE(affected);
  EXPECT_EQ(affected->Affected(), 2);
}

TEST_F(PoolTest, AConnectionLeftInATransactionIsNotReused) {
  ASSERT_FALSE(pool->Script(Soon(), "BEGIN; CREATE TABLE half (v int);"));
  // Had that connection gone back to the pool, later calls would run inside
  // the open transaction and the table would be visible to them.
  for (int i = 0; i < 8; ++i) {
    // Eight calls, more than the four pooled connections, must never see the table that the open
    // transaction created.
    auto rows =
        pool->Query(Soon(), "SELECT to_regclass('half') IS NULL, now() = statement_timestamp()");
    ASSERT_TRUE(rows);
    EXPECT_TRUE((*rows)[0].Get<bool>(0).value());
  }
}

TEST_F(PoolTest, DeadlineCancelsALongStatement) {
  const auto start = Clock::now();
  auto rows = pool->Query(After(300ms), "SELECT pg_sleep(30)");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_TRUE(IsTimeout(rows.error())) << rows.error().String();
  EXPECT_LT(took, 5s);  // only catches a hang: the bound is the deadline itself
  // The server stops the statement (cancelled off the caller's path).
  bool gone = false;
  // This polls for up to about 10 s, because the server-side cancel arrives after Query has
  // already returned.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto left =
        pool->Query(Soon(),
                    "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                    "AND state = 'active'");
    ASSERT_TRUE(left) << left.error().String();
    gone = (*left)[0].Get<std::int64_t>(0).value() == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  // The connection whose statement was cancelled must still serve calls.
  EXPECT_FALSE(pool->Exec(Soon(), "SELECT 1"));
}

TEST_F(PoolTest, CallersBeyondThePoolSizeWaitTheirTurn) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twelve threads making five calls each give 60 calls for four connections. Every call must wait
  // its turn within its deadline rather than fail.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (pool->Exec(Soon(), "SELECT pg_sleep(0.01)")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->OpenConnections(), pool->MaxConnections());
}

TEST_F(PoolTest, WaitingForAFreeConnectionEndsAtTheDeadline) {
  auto small = Pool::Open(testing::TestDatabase::Get()->DSN(),
                          {.max_connections = 1, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(small);
  // The only connection is held for 1.5 s. After 300 ms a call with a 200 ms deadline must time
  // out while waiting for it.
  std::thread holder([&] { (void)(*small)->Exec(After(20s), "SELECT pg_sleep(1.5)"); });
  std::this_thread::sleep_for(300ms);
  auto err = (*small)->Exec(After(200ms), "SELECT 1");
  holder.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(err)) << err.String();
  // Once the holder is done, the single connection must serve again.
  EXPECT_FALSE((*small)->Exec(After(20s), "SELECT 1"));
}

TEST_F(PoolTest, ConnectionsKilledWhileIdleAreReplacedUnseen) {
  // Warm several connections at once.
  std::vector<std::thread> warm;
  for (int i = 0; i < 3; ++i)
    warm.emplace_back([&] { (void)pool->Exec(Soon(), "SELECT pg_sleep(0.2)"); });
  for (auto& t : warm) t.join();
  ASSERT_GE(pool->OpenConnections(), 2);
  auto other = Pool::Open(testing::TestDatabase::Get()->DSN(),
                          {.max_connections = 1, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(other);
  // The separate pool's own session is excluded by pg_backend_pid, so it survives to do the
  // counting.
  auto killed = (*other)->Query(Soon(),
                                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                                "AND backend_type = 'client backend'");
  ASSERT_TRUE(killed) << killed.error().String();
  ASSERT_GE((*killed)[0].Get<std::int64_t>(0).value(), 2);
  // The sessions end asynchronously: wait until they are gone.
  for (int i = 0; i < 200; ++i) {
    auto left =
        (*other)->Query(Soon(),
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    ASSERT_TRUE(left);
    if ((*left)[0].Get<std::int64_t>(0).value() == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  // A session leaves that list a moment before its process closes the socket.
  std::this_thread::sleep_for(500ms);
  // Six calls, more than the connections that were killed, must all succeed: a dead idle
  // connection is replaced without an error reaching the caller.
  for (int i = 0; i < 6; ++i) {
    auto err = pool->Exec(Soon(), "SELECT 1");
    EXPECT_FALSE(err) << err.String();
  }
}

TEST_F(PoolTest, SetupStatementsApplyToEveryConnection) {
  // Derive gives a new pool with its own options. Its setup statement must already be in effect on
  // the connection that serves the first query.
  auto tuned = pool->Derive(
      {.max_connections = 2, .timeout = 20s, .setup = {"SET synchronous_commit = off"}});
  ASSERT_TRUE(tuned);
  auto rows = (*tuned)->Query(Soon(), "SHOW synchronous_commit");
  ASSERT_TRUE(rows) << rows.error().String();
  EXPECT_EQ((*rows)[0].Get<std::string>(0).value(), "off");
}

TEST_F(PoolTest, TextsTravelAsUTF8WhateverTheDSNAsks) {
  // The DSN asks for LATIN1, but the query must report UTF8, and Cyrillic text, which LATIN1
  // cannot encode, must round-trip.
  auto latin = Pool::Open(testing::TestDatabase::Get()->DSN() + " client_encoding=LATIN1",
                          {.max_connections = 1, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(latin) << latin.error().String();
  auto rows = (*latin)->Query(Soon(), "SELECT current_setting('client_encoding'), $1::text",
                              std::string("Дверь"));
  ASSERT_TRUE(rows) << rows.error().String();
  EXPECT_EQ((*rows)[0].Get<std::string>(0).value(), "UTF8");
  EXPECT_EQ((*rows)[0].Get<std::string>(1).value(), "Дверь");
}

TEST_F(PoolTest, UnreachableServerFailsFast) {
  auto dead = Pool::Open("host=/nonexistent/socket/dir dbname=x user=x password=hunter2",
                         {.max_connections = 2, .timeout = 5s, .setup = {}});
  // Opening succeeds without reaching the server; the failure appears only at the first call.
  ASSERT_TRUE(dead);
  // The mask reorders fields as in MaskDSN and hides hunter2.
  EXPECT_EQ((*dead)->MaskedDSN(), "user=x password=xxxxx dbname=x host=/nonexistent/socket/dir");
  auto err = (*dead)->Exec((*dead)->DefaultDeadline(), "SELECT 1");
  ASSERT_TRUE(err);
  // The error names the socket directory, so the failed target is visible without the password.
  EXPECT_NE(err.String().find("/nonexistent/socket/dir"), std::string::npos) << err.String();
  EXPECT_EQ((*dead)->OpenConnections(), 0);
}

}  // namespace
}  // namespace velmor::db

namespace velmor::db {
namespace {

TEST(ProcessPool, OpensOnlyForPostgresAndChecksTheServer) {
  VELMOR_REQUIRE_DATABASE();
  // An unsupported driver gives no error from Init, leaves Get() null, and makes Check() report an
  // error.
  ASSERT_FALSE(Init("mysql", "host=x", std::chrono::seconds(1)));
  EXPECT_EQ(Get(), nullptr);
  EXPECT_TRUE(Check());
  // An unterminated quote in the DSN makes Init return an error.
  EXPECT_TRUE(Init("postgres", "host=x password='unterminated", std::chrono::seconds(1)));
  ASSERT_FALSE(Init("postgres", testing::TestDatabase::Get()->DSN(), util::Duration::zero()));
  ASSERT_NE(Get(), nullptr);
  EXPECT_EQ(Get()->Timeout(), std::chrono::seconds(10));  // zero means the default
  EXPECT_FALSE(Check());

  // Checks at once share queries, and each caller gets the result.
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  // Sixteen threads each make fifty calls, 800 checks in all, and every one must succeed.
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (Check()) ++failed;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace velmor::db
