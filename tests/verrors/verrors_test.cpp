/*
 * Checks how VelmorError builds its JSON: the field order, which of several field sources wins,
 * and the replacement of bytes that are not UTF-8. It also checks how Error tells structured
 * errors from plain ones, and which fields an error puts on a logger entry.
 */
#include "verrors/verrors.h"

#include <gtest/gtest.h>

#include "logging/logger.h"

using velmor::util::Json;
using velmor::verrors::Error;
using velmor::verrors::ErrorAsVelmorError;
using velmor::verrors::Fields;
using velmor::verrors::VelmorError;

namespace {
// Any type with a Fields() method can be passed to VelmorError::New as a source of payload fields.
struct Port {
  int id;
  velmor::verrors::Fields Fields() const { return {{"port_id", id}, {"circle_id", "c1"}}; }
};
}  // namespace

TEST(VelmorError, EmptyErrorHasTheFullJSONShape) {
  EXPECT_EQ(VelmorError::New().JSONBytes(), R"({"message":"","error_type":"","payload":{}})");
}

TEST(VelmorError, LaterSourcesWinAndJSONKeepsMemberOrder) {
  const Fields first = {{"circle_id", "old"}, {"device_addr", 5}};
  // Sources are merged left to right. Port's circle_id "c1" replaces first's "old", while
  // device_addr 5 survives.
  auto e = VelmorError::New(first, Port{2}).Type("no reply").Messagef("no reply from %s", "c1.5");
  EXPECT_EQ(
      e.JSONBytes(),
      R"({"message":"no reply from c1.5","error_type":"no reply","payload":{"circle_id":"c1","device_addr":5,"port_id":2}})");
  EXPECT_TRUE(e.IsType("no reply"));
  // The type comparison is case-sensitive.
  EXPECT_FALSE(e.IsType("No Reply"));
}

TEST(VelmorError, JSONSurvivesTextThatIsNotUTF8) {
  auto e = VelmorError::New(Fields{{"raw", std::string("\xff\xfe")}}).Message("bad");
  // Each invalid byte, 0xFF and 0xFE, becomes one U+FFFD (EF BF BD in UTF-8) rather than breaking
  // the JSON.
  EXPECT_NE(e.JSONBytes().find("\"raw\":\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
}

TEST(Error, TellsVelmorErrorsFromPlainOnes) {
  Error none;
  EXPECT_FALSE(none);
  Error plain = Error::Errorf("open %s: no such file", "/x");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.String(), "open /x: no such file");
  // A plain Errorf error has no VelmorError inside, so the cast gives nullptr; a wrapped one's
  // String() is its message.
  EXPECT_EQ(ErrorAsVelmorError(plain), nullptr);
  Error structured = VelmorError::New().Type("database error").Message("down");
  ASSERT_NE(ErrorAsVelmorError(structured), nullptr);
  EXPECT_EQ(ErrorAsVelmorError(structured)->ErrType(), "database error");
  EXPECT_EQ(structured.String(), "down");
}

TEST(VelmorError, EntryFieldsOverrideAndErrorTypeWins) {
  velmor::logging::Logger logger;
  auto entry = logger.WithField("error_type", "stale").WithField("circle_id", "mine");
  auto e = VelmorError::New(Fields{{"circle_id", "theirs"}}).Type("no reply").Message("m");
  auto out = e.Entry(entry);
  // The error's own type and fields replace the entry's "stale" and "mine", and the message goes
  // under error_message.
  EXPECT_EQ(out.Fields().at("error_type"), "no reply");
  EXPECT_EQ(out.Fields().at("circle_id"), "theirs");
  EXPECT_EQ(out.Fields().at("error_message"), "m");

  auto logged = e.LoggerEntry(logger);
  // LoggerEntry puts the message under "error" instead.
  EXPECT_EQ(logged.Fields().at("error"), "m");
  EXPECT_EQ(logged.Fields().at("error_type"), "no reply");
}
