/*
 * Checks the text formatter byte for byte, in plain and coloured form. It writes one entry through
 * a Logger at a fixed time and collects what reaches the output.
 */
#include "logging/text_formatter.h"

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "util/time.h"

using namespace velmor;
using logging::Level;

namespace {

// Captures what one entry becomes, with a fixed time.
std::string Line(logging::Entry entry, Level level, std::string msg, bool colors = false) {
  // Trace is the lowest level, so the level passed in never filters the line out.
  logging::Logger logger;
  logger.SetLevel(Level::kTrace);
  logger.SetFormatter({.colors = colors, .full_timestamp = true});
  std::string out;
  logger.SetOutput([&](std::string_view s) { out += s; });
  // The fraction of a second is not printed: .75 becomes 08:25:11 in the expected lines.
  auto fixed = *util::ParseTime("2025-04-10T08:25:11.75+03:00");
  logger.Write(std::move(entry).WithTime(fixed), level, std::move(msg));
  return out;
}

}  // namespace

TEST(TextFormatter, PlainLineMatchesByteForByte) {
  logging::Logger owner;
  auto entry = owner.WithField("circle_id", "c-1")
                   .WithField("addr", 5)
                   .WithField("note", "two words")
                   .WithField("ok", true)
                   .WithField("empty", "")
                   .WithField("path", "/dev/ttyS0@x^y+z")
                   .WithField("nothing", nullptr)
                   .WithField("level", "shadow");
  // Fields are sorted by key. A field named level is written as fields.level, so it cannot clash
  // with the entry's own level. Values containing a space or quotes are quoted, as is nil, while
  // an empty value and one with @, ^ or + stay bare.
  EXPECT_EQ(Line(entry, Level::kWarn, "Circle \"c-1\" lost"),
            "time=\"2025-04-10T08:25:11+03:00\" level=warning msg=\"Circle \\\"c-1\\\" lost\" "
            "addr=5 circle_id=c-1 empty= fields.level=shadow note=\"two words\" "
            "nothing=\"<nil>\" ok=true path=/dev/ttyS0@x^y+z\n");
}

TEST(TextFormatter, ColouredFormCarriesTheSameContent) {
  logging::Logger owner;
  const std::string line = Line(owner.WithField("a", 1), Level::kError, "boom", true);
  EXPECT_EQ(line, "\x1b[31mERRO\x1b[0m[2025-04-10T08:25:11+03:00] boom" + std::string(40, ' ') +
                      "  \x1b[31ma\x1b[0m=1\n");
}
