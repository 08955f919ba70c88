// The event, log and journal records: JSON forms byte for byte, decoding,
// log fields and the text forms the bus relies on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/logger.h"
#include "types/device_info.h"
#include "types/event.h"
#include "types/json_fields.h"
#include "types/log_entry.h"
#include "types/users_log_entry.h"

// The journal names its user through auth::User; a minimal one serves here.
namespace velmor::types::auth {
struct User {
  std::string Name;
};
}  // namespace velmor::types::auth

namespace velmor::types {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// 2025-04-10T08:25:11.5+03:00
util::Time FixedTime() {
  // 05:25:11.5 UTC with an offset of 3 * 3600 seconds is rendered as 08:25:11.5+03:00.
  return util::Time(util::Time::TimePoint(std::chrono::sys_days{std::chrono::year{2025} / 4 / 10} +
                                          hours(5) + std::chrono::minutes(25) +
                                          std::chrono::seconds(11) + milliseconds(500)),
                    3 * 3600);
}

// The output is compared as text, so the order of members is fixed. Zero and empty members such as
// id, device_description and port_id are still written.
TEST(EventRecord, JSONMembersInOrder) {
  Event e;
  e.Time = FixedTime();
  e.Type = kEventAlarm;
  e.Message = "Alarm state";
  e.DeviceType = "Velmor-S1";
  e.DeviceTag = "north";
  e.CircleID = "ring.2";
  e.DeviceID = 7;
  EXPECT_EQ(
      util::Dump(e.JSON()),
      R"({"id":0,"time":"2025-04-10T08:25:11.5+03:00","type":"alarm","message":"Alarm state",)"
      R"("device_type":"Velmor-S1","device_description":"","device_tag":"north","circle_id":"ring.2",)"
      R"("device_id":7,"port_id":0})");

  Event zero;
  // A zero time is written as the first instant of year 1 in UTC.
  EXPECT_EQ(zero.JSON()["time"], "0001-01-01T00:00:00Z");
}

// The row ID survives decoding, and the re-encoded form matches the original byte for byte.
TEST(EventRecord, HistoryRoundTripKeepsRowID) {
  Event e;
  e.ID = 42;
  e.Time = FixedTime();
  e.Type = kEventNormalState;
  e.Message = "Normal state after alarm";
  e.CircleID = "c";
  e.DeviceID = 3;
  e.PortID = 2;
  auto back = Event::FromJSON(e.JSON());
  ASSERT_TRUE(back.has_value()) << back.error().String();
  EXPECT_EQ(util::Dump(back->JSON()), util::Dump(e.JSON()));
  EXPECT_EQ(back->ID, 42);
}

TEST(EventRecord, DecodeRejectsWrongKinds) {
  // Each input is rejected: 256 does not fit in a byte, -1 is negative, "1" is text where a number
  // belongs, "yesterday" is not a time, and an array is not an object.
  const char* bad[] = {
      R"({"device_id":256})",  // out of a byte's range
      R"({"port_id":-1})",    R"({"id":"1"})", R"({"time":"yesterday"})", R"([1,2])",
  };
  for (const char* text : bad)
    EXPECT_FALSE(Event::FromJSON(util::Json::parse(text)).has_value()) << text;
  // Keys match without regard to case; unknown members are ignored.
  auto e = Event::FromJSON(util::Json::parse(R"({"Circle_ID":"x","DEVICE_ID":5,"extra":true})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->CircleID, "x");
  EXPECT_EQ(e->DeviceID, 5);
}

TEST(EventRecord, BusInterface) {
  // With no circle, device or port, NewEvent still stamps the current time. Its fields then hold
  // circle_id but leave out device_id and port_id.
  auto e = NewEvent(kEventDeviceMissing, nullptr, nullptr, nullptr, "Device missing");
  EXPECT_FALSE(e->Time.IsZero());
  EXPECT_EQ(e->ID, 0);
  const Events& item = *e;
  EXPECT_EQ(item.EventMessage(), "Device missing");
  EXPECT_EQ(item.EventType(), kEventDeviceMissing);
  EXPECT_EQ(item.EventType().String(), "device missing");
  const auto f = item.Fields();
  EXPECT_EQ(f.at("type"), "device missing");
  EXPECT_TRUE(f.contains("circle_id"));
  EXPECT_FALSE(f.contains("device_id"));
  EXPECT_FALSE(f.contains("port_id"));
}

TEST(EventRecord, TranslateReplacesTheThreeTexts) {
  Event e;
  e.Type = kEventAlarm;
  e.Message = "Alarm state";
  e.DeviceType = "Unknown";
  e.CircleID = "keep";
  // The translator returns "Unknown" unchanged, so DeviceType keeps its value while Type and
  // Message are wrapped. CircleID is not among the translated texts.
  e.Translate([](const std::string& s) { return s == "Unknown" ? s : "<" + s + ">"; });
  EXPECT_EQ(e.Type, "<alarm>");
  EXPECT_EQ(e.Message, "<Alarm state>");
  EXPECT_EQ(e.DeviceType, "Unknown");
  EXPECT_EQ(e.CircleID, "keep");
}

TEST(LogEntryRecord, FromLoggerLine) {
  logging::Logger logger;
  std::string written;
  logger.SetOutput([&](std::string_view line) { written = line; });
  logger.SetLevel(logging::Level::kDebug);
  // Sinks fire under the logger's lock; the bus makes its entry later, on
  // another worker, and so does this test.
  std::optional<logging::Entry> line;
  // The hook copies the entry so it can be turned into a LogEntry after the logging call has
  // returned.
  struct Capture : logging::Hook {
    std::optional<logging::Entry>* out;
    explicit Capture(std::optional<logging::Entry>* o) : out(o) {}
    verrors::Error Fire(const logging::Entry& entry) override {
      out->emplace(entry);
      return {};
    }
  };
  logger.AddHook(std::make_shared<Capture>(&line));
  logger.WithField("circle_id", 3).Warn("circle lost");
  ASSERT_TRUE(line.has_value());
  const LogEntry got = NewLogEntry(*line);

  // The level is named "warning". FullMessage holds the formatted line, with the message quoted
  // and the field written as key=value.
  EXPECT_EQ(got.Level, "warning");
  EXPECT_EQ(got.Message, "circle lost");
  EXPECT_FALSE(got.Timestamp.IsZero());
  EXPECT_NE(got.FullMessage.find("msg=\"circle lost\""), std::string::npos) << got.FullMessage;
  EXPECT_NE(got.FullMessage.find("circle_id=3"), std::string::npos) << got.FullMessage;
  // EventMessage returns the full line, not the short message.
  EXPECT_EQ(got.EventMessage(), got.FullMessage);
  EXPECT_EQ(got.EventType(), kEventLogEntry);
  EXPECT_EQ(got.Fields().at("level"), "warning");
  EXPECT_EQ(got.Fields().at("msg"), "circle lost");
}

TEST(LogEntryRecord, JSONAndBack) {
  LogEntry e;
  e.Timestamp = FixedTime();
  e.Level = "info";
  e.Message = "m";
  e.FullMessage = "time=… level=info msg=m";
  const std::string text = util::Dump(e.JSON());
  EXPECT_EQ(
      text,
      R"({"time":"2025-04-10T08:25:11.5+03:00","level":"info","message":"m","raw":"time=… level=info msg=m"})");
  auto back = LogEntry::FromJSON(util::Json::parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(util::Dump(back->JSON()), text);
}

// Empty details are written as null; set details are written as base64 text.
TEST(UsersLogEntryRecord, DetailsNullWhenEmptyElseBase64) {
  UsersLogEntry e;
  e.Timestamp = FixedTime();
  e.CircleID = "c1";
  e.DeviceID = 4;
  e.Action = std::string(kActionRunCommandPrefix) + "StatusRequest";
  e.UserName = "admin";
  EXPECT_EQ(
      util::Dump(e.JSON()),
      R"({"timestamp":"2025-04-10T08:25:11.5+03:00","circle_id":"c1","device_id":4,"port_id":0,)"
      R"("action":"run command: StatusRequest","details":null,"user":"admin"})");

  e.Details = {'{', '"', 'a', '"', ':', '1', '}'};
  const auto j = e.JSON();
  EXPECT_EQ(j["details"], "eyJhIjoxfQ==");
  auto back = UsersLogEntry::FromJSON(j);
  ASSERT_TRUE(back.has_value());
  // The base64 text decodes back to the same bytes.
  EXPECT_EQ(back->Details, e.Details);
  EXPECT_EQ(back->UserName, "admin");
}

TEST(UsersLogEntryRecord, LogFields) {
  UsersLogEntry e;
  e.Action = "backup";
  auto f = e.Fields();
  EXPECT_EQ(f.at("log_action"), "backup");
  // log_port_id is present even at 0, while the user, circle and device fields appear only once
  // they are set.
  EXPECT_EQ(f.at("log_port_id"), 0);
  EXPECT_TRUE(f.contains("log_timestamp"));
  for (const char* absent : {"log_user", "log_circle_id", "log_device_id"})
    EXPECT_FALSE(f.contains(absent)) << absent;

  e.User = std::make_shared<auth::User>(auth::User{"operator"});
  e.CircleID = "c";
  e.DeviceID = 9;
  f = e.Fields();
  EXPECT_EQ(f.at("log_user"), "operator");
  EXPECT_EQ(f.at("log_circle_id"), "c");
  EXPECT_EQ(f.at("log_device_id"), 9);
}

// The plain lengths 0 to 6 cover every remainder modulo 3, and so every padding form. The last
// case adds high bytes and a NUL.
TEST(Base64, Table) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
    EXPECT_EQ(detail::Base64Encode(bytes), c.encoded);
    auto back = detail::Base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, bytes);
  }
  // The inputs are rejected for padding that is too short, padding in the middle, too much
  // padding, a character outside the alphabet, and padding at the start.
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v!", "=Zm9"}) {
    EXPECT_FALSE(detail::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(DeviceInfoRecord, JSONFieldsAndBack) {
  // The aggregate's order is ID, type, tag, description, enabled.
  DeviceInfo info{"ring.2.7", std::string(kDeviceInfoDevice), "", "hall", true};
  const std::string text = util::Dump(info.JSON());
  // The tag is written even when empty.
  EXPECT_EQ(
      text,
      R"({"device_id":"ring.2.7","device_type":"device","tag":"","description":"hall","enabled":true})");
  auto back = DeviceInfo::FromJSON(util::Json::parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, info);
  // Only the ID and the type go into the fields.
  EXPECT_EQ(info.Fields(),
            (verrors::Fields{{"device_info_id", "ring.2.7"}, {"device_info_type", "device"}}));
  EXPECT_EQ(info.LogFields(), info.Fields());
  // A string where a boolean belongs makes decoding fail.
  EXPECT_FALSE(DeviceInfo::FromJSON(util::Json::parse(R"({"enabled":"yes"})")).has_value());
}

}  // namespace
}  // namespace velmor::types
