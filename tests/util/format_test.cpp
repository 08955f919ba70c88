/*
 * Checks Sprintf's verbs, flags and widths, how it marks missing, extra or verb-less arguments in
 * its output instead of failing, and how Quote escapes bytes.
 */
#include "util/format.h"

#include <gtest/gtest.h>

using velmor::util::Quote;
using velmor::util::Sprintf;

TEST(Sprintf, VerbsTheMessagesUse) {
  EXPECT_EQ(Sprintf("device %s.%d", "c1", 5), "device c1.5");
  EXPECT_EQ(Sprintf("cmd %02x body %02X", 4, 0xab), "cmd 04 body AB");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xff")), "01ff");
  EXPECT_EQ(Sprintf("%t/%t", true, false), "true/false");
  EXPECT_EQ(Sprintf("[%.0d][%.0d]", 0, 7), "[][7]");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%#v %v", "x", 3), "\"x\" 3");
  // Zero padding goes after the sign: -42 in width 5 becomes '-' plus '0042'.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d", static_cast<std::uint8_t>(255)), "255");
  EXPECT_EQ(Sprintf("%02x %c", '\xab', 'A'), "ab A");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(Sprintf, MismatchedArgumentsAreVisibleNotFatal) {
  EXPECT_EQ(Sprintf("%s and %d", "one"), "one and %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
}

TEST(Quote, KeepsUnicodeAndEscapesBytes) {
  // Valid UTF-8 such as Cyrillic stays as it is, while control and invalid bytes become \x escapes
  // and tab becomes \t.
  EXPECT_EQ(Quote("датчик 5"), "\"датчик 5\"");
  EXPECT_EQ(Quote(std::string("\x01\xff\t", 3)), "\"\\x01\\xff\\t\"");
}
