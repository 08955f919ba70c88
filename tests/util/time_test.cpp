/*
 * Checks Time's parsing and formatting of timestamp text with zone offsets and fractional seconds,
 * its zero value, and Duration's text form in both directions. Each parsed time must print back to
 * exactly the text it came from.
 */
#include "util/time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velmor::util::Duration;
using velmor::util::FormatDuration;
using velmor::util::ParseDuration;
using velmor::util::ParseTime;
using velmor::util::Time;

TEST(Time, ZeroValuePrintsAndParsesAsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, RoundTripsInItsOwnZone) {
  struct Case {
    const char* text;
    std::int64_t unix_nanos;
  };
  // An offset names the same instant in another zone: 11:25:11.5+03:00 is 08:25:11.5 UTC, and
  // 02:55:11.01 plus 5 h 30 min is 08:25:11.01, so those counts differ only in the fraction. One
  // nanosecond past the second before the epoch is -1 s + 1 ns, that is -999999999.
  const Case cases[] = {
      {"2025-04-10T08:25:11Z", 1744273511'000000000},
      {"2025-04-10T11:25:11.5+03:00", 1744273511'500000000},
      {"2025-04-10T08:25:11.123456789Z", 1744273511'123456789},
      {"1969-12-31T23:59:59.000000001Z", -999999999},
      {"2025-04-10T02:55:11.01-05:30", 1744273511'010000000},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixNano(), c.unix_nanos) << c.text;
    EXPECT_EQ(t->Format(), c.text);
  }
}

TEST(Time, RejectsMalformedText) {
  // Year one parses only at the exact zero instant; one second later is refused, as are the years
  // 9999 and 1600.
  for (const char* bad :
       {"", "2025-04-10", "2025-04-10T08:25:11", "2025-13-10T08:25:11Z", "2025-02-30T08:25:11Z",
        "2025-04-10T08:25:11.Z", "2025-04-10T08:25:11+0300", "2025-04-10T08:25:11Zjunk",
        "9999-12-31T23:59:59Z", "0001-01-01T00:00:01Z", "1600-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(Duration, FormatsLikeTheLogsShowIt) {
  // 3723500 ms is 3600 + 120 + 3.5 s, hence 1h2m3.5s; hours are the largest unit, so 24 h stays
  // 24h0m0s.
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},      {1500ns, "1.5µs"},       {2500ms, "2.5s"},
      {90s, "1m30s"},   {3723500ms, "1h2m3.5s"}, {-2min, "-2m0s"},
      {150ms, "150ms"}, {24h, "24h0m0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

TEST(Duration, ParsesChainsOfUnits) {
  const std::pair<const char*, Duration> cases[] = {
      {"1h30m", 90min}, {"2500ms", 2500ms}, {"1.5s", 1500ms}, {"0", 0ns},
      {"10us", 10us},   {"10µs", 10us},     {"-1m", -1min},   {"1h2m3s4ms", 3723004ms},
  };
  for (const auto& [text, d] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, d) << text;
  }
  // A bare number other than 0 lacks a unit, and the oversized hour count must fail as well.
  for (const char* bad : {"", "5", "1x", "h", "1.5", "--1s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}
