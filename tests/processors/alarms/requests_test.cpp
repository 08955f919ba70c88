// The bodies of the alarm endpoints: what is taken and what is refused.
#include <gtest/gtest.h>

#include "processors/alarms/requests.h"

namespace velmor::processors::alarms {
namespace {

using util::Json;

// Each case passes one JSON body to ParseAck and states whether it is accepted and, if so, how
// many points it names and whether it covers all alarms. Taken together, the cases require a
// parseable "up_to" plus exactly one of "all", "point" or a non-empty "points" array. Naming two
// of them, giving an empty array or an object in place of the array, or giving none is refused.
TEST(AlarmRequests, Acknowledgement) {
  const std::string up_to = R"("up_to":"2026-03-01T10:00:00.123456Z")";
  // A device point with a port and kind "alarm", which is accepted. The refused cases below change
  // one field of it at a time.
  const std::string point = R"({"circle_id":"ring","device_id":5,"port_id":1,"kind":"alarm"})";
  struct Case {
    std::string body;
    bool ok;
    // Expected size of req->points. A single "point" and a "points" array both fill this list,
    // giving 1 and 2 in the second and third cases.
    std::size_t points;
    bool all;
  };
  // Besides the missing fields, the cases refuse an unknown kind, an empty circle_id, and a kind
  // that does not match whether a device_id is present. A top-level array or null is also refused.
  const Case cases[] = {
      {"{" + up_to + R"(,"all":true,"comment":"ok"})", true, 0, true},
      {"{" + up_to + R"(,"point":)" + point + "}", true, 1, false},
      {"{" + up_to + R"(,"points":[)" + point + "," + point + "]}", true, 2, false},
      {R"({"all":true})", false, 0, false},                                         // up_to missing
      {"{" + up_to + "}", false, 0, false},                                         // nothing named
      {"{" + up_to + R"(,"all":true,"points":[)" + point + "]}", false, 0, false},  // both
      {"{" + up_to + R"(,"points":[]})", false, 0, false},
      {"{" + up_to + R"(,"points":{}})", false, 0, false},
      {R"({"all":true,"up_to":"yesterday"})", false, 0, false},
      {"{" + up_to + R"(,"points":[{"circle_id":"ring","device_id":5,"kind":"smoke"}]})", false, 0,
       false},
      {"{" + up_to + R"(,"points":[{"circle_id":"","device_id":5,"kind":"alarm"}]})", false, 0,
       false},
      // A device kind without its device, a circle kind with one.
      {"{" + up_to + R"(,"points":[{"circle_id":"ring","kind":"fault"}]})", false, 0, false},
      {"{" + up_to + R"(,"points":[{"circle_id":"ring","device_id":2,"kind":"circle broken"}]})",
       false, 0, false},
      {"[]", false, 0, false},
      {"null", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto req = ParseAck(Json::parse(c.body));
    // ASSERT leaves the whole test on a mismatch, so req-> is never read from a refused result.
    // When parsing failed, the refusal's text is printed.
    ASSERT_EQ(req.has_value(), c.ok) << (req ? "" : req.error().String());
    if (!req) {
      // A refusal must be a typed error, not a bare message.
      EXPECT_NE(req.error().AsVelmorError(), nullptr) << "refusals carry a type";
      continue;
    }
    EXPECT_EQ(req->points.size(), c.points);
    EXPECT_EQ(req->all, c.all);
    EXPECT_EQ(req->up_to.Format(), "2026-03-01T10:00:00.123456Z");
  }
}

// Durations are integer nanoseconds: 3600000000000 is one hour. Exactly 24 hours is accepted and
// one nanosecond more is refused. A zero, negative, missing or string duration is refused, as is a
// blank or missing reason or a missing point.
TEST(AlarmRequests, Shelving) {
  const std::string point =
      R"("point":{"circle_id":"ring","device_id":5,"port_id":1,"kind":"alarm"})";
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{" + point + R"(,"duration":3600000000000,"reason":"works"})", true},
      {"{" + point + R"(,"duration":86400000000000,"reason":"works"})", true},  // 24 h
      {"{" + point + R"(,"duration":86400000000001,"reason":"works"})", false},
      {"{" + point + R"(,"duration":0,"reason":"works"})", false},
      {"{" + point + R"(,"duration":-5,"reason":"works"})", false},
      {"{" + point + R"(,"reason":"works"})", false},
      {"{" + point + R"(,"duration":1000000000,"reason":"  "})", false},
      {"{" + point + R"(,"duration":1000000000})", false},
      {R"({"duration":1000000000,"reason":"works"})", false},
      {"{" + point + R"(,"duration":"1h","reason":"works"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // EXPECT rather than ASSERT, so a wrong verdict still lets the remaining cases run.
    const auto req = ParseShelve(Json::parse(c.body));
    EXPECT_EQ(req.has_value(), c.ok) << (req ? "" : req.error().String());
  }
  // Unshelving needs only the point, and an empty object is refused.
  EXPECT_TRUE(ParseUnshelve(Json::parse("{" + point + "}")));
  EXPECT_FALSE(ParseUnshelve(Json::parse("{}")));
}

}  // namespace
}  // namespace velmor::processors::alarms
