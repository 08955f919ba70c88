/*
 * Table tests for small parsing helpers. IntOrZero reads a signed 64-bit decimal and gives 0 for
 * anything it cannot read whole, and LowByte keeps the low 8 bits of its argument. SplitID splits
 * a full device ID into a circle ID and a one-byte device address. LevelsFrom maps a minimum log
 * level to the names of that level and the worse ones, and TimeText prints a time in its plain
 * form.
 */
#include "processors/api/numbers.h"

#include <gtest/gtest.h>

#include "processors/api/history.h"
#include "processors/api/split_id.h"
#include "processors/api/time_text.h"

namespace velmor::processors::api {
namespace {

// Only an optional sign followed by digits is read. Spaces, trailing text, doubled signs and
// anything beyond the int64 range give 0 rather than a wrapped value. LowByte is the value mod 256
// in two's complement: 300 = 256 + 44 gives 44, -1 gives 255, and INT64_MAX ends in eight one
// bits, so it gives 255.
TEST(Numbers, PathNumbersNeverOverflow) {
  struct Case {
    std::string_view text;
    std::int64_t value;
    std::uint8_t low;
  } cases[] = {
      {"300", 300, 44},
      {"-1", -1, 255},
      {"+5", 5, 5},
      {"0", 0, 0},
      {"", 0, 0},
      {"5x", 0, 0},
      {" 5", 0, 0},
      {"+-5", 0, 0},
      {"9223372036854775807", INT64_MAX, 255},
      {"9223372036854775808", 0, 0},  // one past the largest: no number
      {"-9223372036854775809", 0, 0},
      {"99999999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntOrZero(c.text), c.value) << c.text;
    EXPECT_EQ(LowByte(IntOrZero(c.text)), c.low) << c.text;
  }
}

// The address is the digit run after the last dot, read as unsigned and cut to its low byte: 300
// gives 44, 4294967295 gives 255 and "01" gives 1. Earlier dots stay in the circle ID, which may
// be empty.
TEST(SplitID, SplitsAtLastDotFollowedByDigits) {
  struct Case {
    std::string_view id;
    std::string circle;
    std::uint8_t addr;
  } cases[] = {
      {"a.b.7", "a.b", 7},        {"c1.300", "c1", 44},     {".5", "", 5},
      {"x.4294967295", "x", 255}, {"a.7.b.01", "a.7.b", 1},
  };
  for (const auto& c : cases) {
    auto r = SplitID(c.id);
    ASSERT_TRUE(r.has_value()) << c.id;
    EXPECT_EQ(r->circle_id, c.circle);
    EXPECT_EQ(r->device_id, c.addr);
  }
}

// An ID with no dot, nothing after the dot, non-digits, a sign, or a newline in the circle part
// fails as "unexpected full device ID". Digits above 4294967295 fail as "unexpected device ID
// part", with the number repeated. Both failures carry the device-not-found type.
TEST(SplitID, RejectsWithDeviceNotFound) {
  struct Case {
    std::string_view id;
    std::string message;
  } cases[] = {
      {"", "unexpected full device ID: "},
      {"circle", "unexpected full device ID: circle"},
      {"c.", "unexpected full device ID: c."},
      {"c.12a", "unexpected full device ID: c.12a"},
      {"c.-1", "unexpected full device ID: c.-1"},
      {"a\n.7", "unexpected full device ID: a\n.7"},
      {"c.4294967296", "unexpected device ID part: c.4294967296 (4294967296)"},
      {"c.99999999999999999999999999",
       "unexpected device ID part: c.99999999999999999999999999 (99999999999999999999999999)"},
  };
  for (const auto& c : cases) {
    auto r = SplitID(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    const auto* e = r.error().AsVelmorError();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->IsType(verrors::kDeviceNotFound));
    EXPECT_EQ(r.error().String(), c.message);
  }
}

// Names match without regard to case, and short and long spellings both work. Each level selects
// itself and the worse ones; "debug" and the empty text select nothing.
TEST(SystemLogLevels, MinimumLevelSelectsThisAndWorse) {
  using L = std::vector<std::string>;
  struct Case {
    std::string_view text;
    L levels;
  } cases[] = {
      {"ERR", {"error"}},
      {"error", {"error"}},
      {"WARNING", {"error", "warning"}},
      {"warn", {"error", "warning"}},
      {"Information", {"error", "warning", "info"}},
      {"debug", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelsFrom(c.text), c.levels) << c.text;
}

}  // namespace
}  // namespace velmor::processors::api

namespace velmor::processors::api {
namespace {

// The zero time prints as year 1. Trailing zeros of the fraction are dropped, so .120 prints as
// .12. The offset prints as ±hhmm, and a zone other than UTC prints the offset a second time as
// its name.
TEST(TimeText, PlainFormOfJournalDetails) {
  struct Case {
    util::Time time;
    std::string text;
  } cases[] = {
      {util::Time(), "0001-01-01 00:00:00 +0000 UTC"},
      {*util::ParseTime("2024-03-01T14:05:09Z"), "2024-03-01 14:05:09 +0000 UTC"},
      {*util::ParseTime("2024-03-01T14:05:09.120+05:45"), "2024-03-01 14:05:09.12 +0545 +0545"},
      {*util::ParseTime("1999-12-31T23:59:59.000000001-01:00"),
       "1999-12-31 23:59:59.000000001 -0100 -0100"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.time), c.text);
}

}  // namespace
}  // namespace velmor::processors::api
