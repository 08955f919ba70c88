// The writer gives the same text as Dump of the same tree, whatever the
// strings hold.
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmor::util {
namespace {

TEST(JsonWriter, StringsAreWrittenAsDumpWritesThem) {
  // The texts cover quotes, backslashes, control bytes, DEL, non-ASCII letters and broken UTF-8,
  // so any escaping difference between JsonWriter and Dump shows up.
  const std::string texts[] = {
      "",       "plain text", "quote \" and back\\slash",   "tab\tline\nreturn\r", "\x01\x1f\x7f",
      "/slash", "Кириллица",  "\xff\xfe broken UTF-8 \xc3",
  };
  for (const auto& text : texts) {
    std::string out;
    JsonWriter(out).String(text);
    EXPECT_EQ(out, Dump(Json(text))) << text;
  }
}

TEST(JsonWriter, NestingAndCommasMatchTheTree) {
  const Json tree = {{"a", 1},
                     {"empty", Json::object()},
                     {"list", {true, false, nullptr, -7, std::numeric_limits<std::int64_t>::min()}},
                     {"nested", {{"x", Json::array()}, {"y", {{"z", "w"}}}}},
                     {"members", {{"k1", 1.5}, {"k2", "v"}}}};
  std::string out;
  JsonWriter w(out);
  // Each writer call mirrors one member of tree in order, so the output matches only if the writer
  // places commas and colons exactly where Dump does.
  w.BeginObject().Key("a").Int(1);
  w.Key("empty").BeginObject().EndObject();
  w.Key("list").BeginArray().Bool(true).Bool(false).Null().Int(-7);
  w.Int(std::numeric_limits<std::int64_t>::min()).EndArray();
  w.Key("nested").BeginObject().Key("x").BeginArray().EndArray();
  // Raw copies ready-made text, written here in Dump's compact form, so the nested object still
  // compares equal.
  w.Key("y").Raw(R"({"z":"w"})").EndObject();
  // Members writes a tree's members into the object already begun, inside the braces that
  // BeginObject and EndObject supply.
  w.Key("members").BeginObject().Members(tree["members"]).EndObject();
  w.EndObject();
  EXPECT_EQ(out, Dump(tree));
}

}  // namespace
}  // namespace velmor::util
