/*
 * Checks the connection-string and text helpers against fixed case tables. MaskDSN must rewrite a
 * key/value or URL DSN into key=value form with the password replaced. Pool::Open must refuse a
 * malformed DSN without quoting any of its words. ValidText must replace the bytes a text column
 * refuses and cut by characters. WithConnectionSettings must force UTF8 and add the keepalive
 * options that the DSN leaves out. Each loop streams the input into the failure message, so a
 * failing row names itself.
 */
#include <gtest/gtest.h>

#include <map>

#include "db/dsn.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/text.h"

namespace velmor::db {
namespace {

TEST(MaskDSN, HidesThePasswordInEveryForm) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"host=db user=velmor password=s3cret dbname=velmor",
       "user=velmor password=xxxxx dbname=velmor host=db"},
      {"host=db password='with space'", "password=xxxxx host=db"},
      {"postgres://velmor:s3cret@db:5433/velmor?sslmode=disable",
       "user=velmor password=xxxxx dbname=velmor host=db port=5433 sslmode=disable"},
      {"host=/run/pg dbname=velmor", "dbname=velmor host=/run/pg"},
      {"application_name='it\\'s'", "application_name='it\\'s'"},
  };
  for (const auto& c : cases) {
    const std::string masked = MaskDSN(c.dsn);
    EXPECT_EQ(masked, c.want) << c.dsn;
    // The secret must be absent from the output, so a mistyped want string cannot hide a leak.
    EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  }
}

TEST(MaskDSN, UnparsableDSNShowsNothingOfIt) {
  // The space splits the password, leaving "cret" as a word without '='. The whole DSN is then
  // refused, and no piece of it is shown.
  EXPECT_EQ(MaskDSN("host=db password=se cret"), "<unparsable DSN>");
}

TEST(Pool, MalformedDSNErrorDoesNotEchoThePassword) {
  auto pool = Pool::Open("host=db password=top secretword");
  ASSERT_FALSE(pool);
  const std::string text = pool.error().String();
  EXPECT_TRUE(text.starts_with("invalid connection string: ")) << text;
  EXPECT_EQ(text.find("secretword"), std::string::npos) << text;

  // A word where a keyword belongs may still be a piece of a password.
  auto unknown = Pool::Open("host=db password=a b=c");
  ASSERT_FALSE(unknown);
  // The unknown keyword "b" is named only as xxxxx, since it is the tail of the password "a b".
  EXPECT_EQ(unknown.error().String(),
            "invalid connection string: invalid connection option \"xxxxx\"");
}

TEST(ValidText, ReplacesWhatTextColumnsRefuse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"Кириллица \"quoted\" back\\slash", "Кириллица \"quoted\" back\\slash"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xD0", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidText(c.in), c.want) << c.in;
    // IsValidText must be true exactly when ValidText leaves the input unchanged. Each byte that
    // starts no valid sequence gets its own U+FFFD, so the overlong pair gives two and the
    // surrogate's three bytes give three.
    EXPECT_EQ(IsValidText(c.in), c.in == c.want) << c.in;
  }
}

TEST(ValidText, CutsByCharactersNeverInsideASequence) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 10, "short"}, {"exact", 5, "exact"},          {"ЖЖЖ", 2, "ЖЖ"},
      {"aЖ€😀b", 4, "aЖ€😀"},   {"x\xffy", 2, "x\xEF\xBF\xBD"}, {"any", 0, ""},
  };
  // max counts characters, not bytes. "aЖ€😀b" with max 4 keeps 1+2+3+4 = 10 bytes. A replaced
  // invalid byte counts as one character.
  for (const auto& c : cases) EXPECT_EQ(ValidText(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(ConnectionSettings, ForceUTF8AndAddKeepalivesTheDSNLeavesOut) {
  const ConnParams from_dsn = {
      {"host", "db"}, {"client_encoding", "LATIN1"}, {"keepalives_idle", "5"}};
  const ConnParams got = WithConnectionSettings(from_dsn);
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : got)
    EXPECT_TRUE(values.emplace(key, value).second) << "twice: " << key;
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"host", "db"},
                                                {"client_encoding", "UTF8"},
                                                {"keepalives", "1"},
                                                {"keepalives_idle", "5"},
                                                {"keepalives_interval", "10"},
                                                {"keepalives_count", "3"},
                                                {"tcp_user_timeout", "30000"},
                                                {"fallback_application_name", "velmorapi"}}));
}

}  // namespace
}  // namespace velmor::db
