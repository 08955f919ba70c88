/*
 * Tests Option's numeric accessors and Options, a set of named values that can also hold per-port
 * sub-sets. The cases cover its JSON map form, building from a parsed map, replacement on Add, and
 * Copy.
 */
#include "devices/options/options.h"

#include <gtest/gtest.h>

namespace velmor::devices::options {
namespace {

// Wraps a JSON value in an option named "x" so only the accessors are under test.
Option With(util::Json v) {
  Option o;
  o.Name = "x";
  o.Value = std::move(v);
  return o;
}

// Numbers are truncated toward zero, then wrapped to the width: -1.9 becomes -1, so 255, 65535 and
// 0xffffffff; 70000 keeps its low byte 0x70 and 70000 - 65536 as uint16. Strings, bools, null and
// arrays give 0.
TEST(OptionTest, Conversions) {
  struct Case {
    util::Json v;
    int byte, u16;
    std::uint32_t u32;
  } cases[] = {
      {256, 0, 256, 256},
      {3.7, 3, 3, 3},
      {-1, 255, 65535, 0xffffffffu},
      {-1.9, 255, 65535, 0xffffffffu},
      {70000.0, 0x70, 70000 - 65536, 70000},
      {"12", 0, 0, 0},
      {true, 0, 0, 0},
      {nullptr, 0, 0, 0},
      {util::Json::array({1}), 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(With(c.v).ValueAsByte(), c.byte) << c.v;
    EXPECT_EQ(With(c.v).ValueAsUint16(), c.u16) << c.v;
    EXPECT_EQ(With(c.v).ValueAsUint32(), c.u32) << c.v;
  }
  // A list with any non-integer element, or a value that is not a list, gives an empty slice.
  EXPECT_EQ(With(util::Json::array({1, -2})).ValueAsIntSlice(), (std::vector<std::int64_t>{1, -2}));
  EXPECT_TRUE(With(util::Json::array({1, "a"})).ValueAsIntSlice().empty());
  EXPECT_TRUE(With(5).ValueAsIntSlice().empty());
}

// Null values are left out of Map, and keys come out sorted whatever the insertion order.
TEST(OptionsTest, MapLeavesOutAbsentValuesAndSortsKeys) {
  Options o;
  o.SetValue("speed", 2);
  o.SetValue("letter", 3);
  o.SetValue("absent", nullptr);
  o.SetValue("current_mode", 1);
  EXPECT_EQ(util::Dump(o.Map()), R"({"current_mode":1,"letter":3,"speed":2})");

  auto port = std::make_shared<Options>();
  port->SetValue("channel_configuration", 0);
  // The same shared port added twice appears twice; "ports" is placed among the other keys in
  // sorted order.
  o.AddPorts({port, port});
  o.SetValue("sensitivity_threshold", 5);
  EXPECT_EQ(o.JSONBytes(), R"({"current_mode":1,"letter":3,"ports":[{"channel_configuration":0},)"
                           R"({"channel_configuration":0}],"sensitivity_threshold":5,"speed":2})");
}

// List entries that are not objects are skipped; "ports" becomes sub-sets, never a plain option,
// and a "ports" that is not a list gives none.
TEST(OptionsTest, FromMapSkipsPortsThatAreNotObjects) {
  auto o = OptionsFromMap(util::Json::parse(R"({"ports":[{"a":1},null,{"b":2}],"cross":5})"));
  auto ports = o->Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0]->Get("a")->Value, 1);
  EXPECT_FALSE(ports[0]->Get("b"));
  EXPECT_EQ(ports[1]->Get("b")->Value, 2);
  EXPECT_EQ(o->Get("cross")->Value, 5);
  EXPECT_FALSE(o->Get("ports"));

  auto notList = OptionsFromMap(util::Json::parse(R"({"ports":{"a":1}})"));
  EXPECT_TRUE(notList->Ports().empty());
  EXPECT_FALSE(notList->Get("ports"));
  // A map argument that is not an object yields an empty set.
  EXPECT_EQ(util::Dump(OptionsFromMap(util::Json::array())->Map()), "{}");
}

// Add with an existing name replaces the whole option, description included; Copy copies values
// but drops ports, and changes to the copy leave the original alone.
TEST(OptionsTest, AddReplacesAndCopyLeavesPortsOut) {
  Options o;
  Option a{"a", 1, "title", "SetA", "ARequest"};
  o.Add(a);
  o.Add(Option{"a", 2, "", "", ""});
  EXPECT_EQ(o.Get("a")->Value, 2);
  EXPECT_EQ(o.Get("a")->Description, "");
  o.AddPorts({std::make_shared<Options>()});
  auto c = o.Copy();
  EXPECT_EQ(c->Get("a")->Value, 2);
  EXPECT_TRUE(c->Ports().empty());
  c->SetValue("a", 3);
  EXPECT_EQ(o.Get("a")->Value, 2);
}

}  // namespace
}  // namespace velmor::devices::options
