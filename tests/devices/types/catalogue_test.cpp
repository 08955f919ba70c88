/*
 * Tests Catalogue, which lists a type's methods with argument info derived from their signatures
 * and runs them by name with JSON arguments. Toy has one method per signature shape, and
 * ToyCommands registers them all once. The tests check the listing, number conversion, missing and
 * extra arguments, refused calls, result encoding and error results.
 */
#include "devices/types/catalogue.h"

#include <gtest/gtest.h>

#include "devices/types/signal.h"

namespace velmor::devices::types {
namespace {

// An argument type with its own catalogue name; it is listed as "toy.Level" with kind uint8 and
// built from a converted number.
struct Level {
  static constexpr std::string_view kCatalogueName = "toy.Level";
  constexpr explicit Level(std::uint8_t b = 0) : b_(b) {}
  std::uint8_t Byte() const { return b_; }
  std::uint8_t b_;
};

// Gives refused-call errors their device_addr field of 7, and an Addr method that is runnable but
// left out of the listing.
struct ToyBase {
  verrors::Fields Fields() const { return {{"device_addr", 7}}; }
  std::uint8_t Addr() const { return 7; }
};

struct Toy : ToyBase {
  // seen records converted arguments and calls counts calls, so refused calls can be shown never
  // to reach a method.
  std::vector<std::uint64_t> seen;
  int calls = 0;

  verrors::Error SetByte(std::uint8_t b) {
    seen.push_back(b);
    return {};
  }
  verrors::Error SetWide(std::uint16_t a, std::uint32_t b, std::int64_t c) {
    seen = {a, b, static_cast<std::uint64_t>(c)};
    return {};
  }
  verrors::Result<Level> GetLevel(Level l) { return l; }
  verrors::Result<std::tuple<std::uint8_t, std::uint8_t>> Pair() { return std::tuple{4, 12}; }
  verrors::Error Fail() {
    return verrors::VelmorError::New().Type(verrors::kNoReply).Message("no reply on command");
  }
  verrors::Error Quiet() {
    ++calls;
    return {};
  }
  bool IsIt(Signal s) const { return s.Byte() == 1; }
  verrors::Error Text(std::string s) {
    ++calls;
    seen.push_back(s.size());
    return {};
  }
  // Returns a result and an error as a pair; its bool parameter is refused, so it never runs in
  // these tests.
  std::pair<std::map<int, Signal>, verrors::Error> Partial(bool fail) {
    return {{{0, Signal(3)}}, fail ? verrors::Error::Plain("broken") : verrors::Error()};
  }
  verrors::Result<std::map<int, Signal>> Table() { return std::map<int, Signal>{{1, Signal(25)}}; }
  util::Json Generic() { return 5; }
  std::array<std::uint8_t, 4> Four() const { return {3, 2, 1, 0}; }
};

// Registered once in a function-local static; Add returns the catalogue, so entries chain.
const Catalogue<Toy>& ToyCommands() {
  static const Catalogue<Toy> c = [] {
    Catalogue<Toy> c;
    c.Add("Addr", &Toy::Addr)
        .Add("SetByte", &Toy::SetByte)
        .Add("SetWide", &Toy::SetWide)
        .Add("GetLevel", &Toy::GetLevel)
        .Add("Pair", &Toy::Pair)
        .Add("Fail", &Toy::Fail)
        .Add("Quiet", &Toy::Quiet)
        .Add("IsIt", &Toy::IsIt)
        .Add("Text", &Toy::Text)
        .Add("Partial", &Toy::Partial)
        .Add("Table", &Toy::Table)
        .Add("Generic", &Toy::Generic)
        .Add("Four", &Toy::Four);
    return c;
  }();
  return c;
}

// Tuple results become one output per element followed by "error" of interface kind, and map and
// array results get composite type names.
TEST(CatalogueTest, EntriesDeriveFromSignatures) {
  const auto& infos = ToyCommands().Infos();
  EXPECT_FALSE(infos.contains("Addr"));
  ASSERT_TRUE(infos.contains("SetWide"));
  EXPECT_EQ(infos.at("SetWide").ArgumentsIn,
            (std::vector<ArgumentInfo>{
                {"uint16", Kind::kUint16}, {"uint32", Kind::kUint32}, {"int", Kind::kInt}}));
  EXPECT_EQ(infos.at("SetWide").ArgumentsOut,
            (std::vector<ArgumentInfo>{{"error", Kind::kInterface}}));
  EXPECT_EQ(infos.at("GetLevel").ArgumentsIn,
            (std::vector<ArgumentInfo>{{"toy.Level", Kind::kUint8}}));
  EXPECT_EQ(infos.at("Pair").ArgumentsOut,
            (std::vector<ArgumentInfo>{
                {"uint8", Kind::kUint8}, {"uint8", Kind::kUint8}, {"error", Kind::kInterface}}));
  EXPECT_EQ(infos.at("IsIt").ArgumentsIn,
            (std::vector<ArgumentInfo>{{"signals.Signal", Kind::kUint8}}));
  EXPECT_EQ(infos.at("IsIt").ArgumentsOut, (std::vector<ArgumentInfo>{{"bool", Kind::kBool}}));
  EXPECT_EQ(infos.at("Table").ArgumentsOut[0],
            (ArgumentInfo{"map[int]signals.Signal", Kind::kMap}));
  EXPECT_EQ(infos.at("Four").ArgumentsOut[0], (ArgumentInfo{"[4]uint8", Kind::kArray}));
  EXPECT_EQ(infos.at("Text").ArgumentsIn[0], (ArgumentInfo{"string", Kind::kString}));

  // The JSON form omits arguments_in when a method takes none; error and interface results both
  // carry kind 20.
  EXPECT_EQ(util::Dump(infos.at("Quiet").JSON()),
            R"({"name":"Quiet","arguments_out":[{"type":"error","kind":20}]})");
  EXPECT_EQ(util::Dump(infos.at("Generic").JSON()),
            R"({"name":"Generic","arguments_out":[{"type":"interface {}","kind":20}]})");
}

TEST(CatalogueTest, NumberArgumentsAreTruncatedAndReduced) {
  struct Case {
    util::Json arg;
    std::uint64_t want;
  } cases[] = {
      {300.0, 44}, {-1.0, 255}, {3.9, 3}, {-0.5, 0}, {256, 0}, {255, 255}, {1e30, 0}, {-3.9, 253},
  };
  for (const auto& c : cases) {
    Toy t;
    ASSERT_TRUE(ToyCommands().Run(t, "SetByte", {c.arg})) << c.arg;
    EXPECT_EQ(t.seen, std::vector<std::uint64_t>{c.want}) << c.arg;
  }
}

// Missing arguments are zero and extra ones are ignored: 70000 reduced to 16 bits is 4464, -1 as
// uint32 is 0xffffffff, and -2 stays -2 as int64.
TEST(CatalogueTest, MissingArgumentsAreZeroAndExtraOnesIgnored) {
  Toy t;
  ASSERT_TRUE(ToyCommands().Run(t, "SetWide", {70000.0}));
  EXPECT_EQ(t.seen, (std::vector<std::uint64_t>{70000 % 65536, 0, 0}));
  ASSERT_TRUE(ToyCommands().Run(t, "SetWide", {1, -1.0, -2.0, "extra", nullptr}));
  EXPECT_EQ(t.seen, (std::vector<std::uint64_t>{1, 0xffffffffu, static_cast<std::uint64_t>(-2)}));
}

// Unknown or wrongly cased names, and arguments the parameter kind cannot take, such as strings,
// bools, null, or any string parameter, are refused with kWrongDeviceCommand before the method is
// called.
TEST(CatalogueTest, RefusedCalls) {
  struct Case {
    const char* name;
    std::vector<util::Json> args;
    const char* message;
  } cases[] = {
      {"setbyte", {1}, "command 'setbyte' not found for device"},
      {"Nope", {}, "command 'Nope' not found for device"},
      {"SetByte", {"5"}, "command 'SetByte'. Argument type not supported"},
      {"SetByte", {true}, "command 'SetByte'. Argument type not supported"},
      {"SetByte", {nullptr}, "command 'SetByte'. Argument type not supported"},
      {"Text", {}, "command 'Text'. Argument type not supported"},
      {"Text", {"abc"}, "command 'Text'. Argument type not supported"},
      {"Partial", {1}, "command 'Partial'. Argument type not supported"},
  };
  for (const auto& c : cases) {
    Toy t;
    auto r = ToyCommands().Run(t, c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    const auto* e = r.error().AsVelmorError();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->IsType(verrors::kWrongDeviceCommand));
    EXPECT_EQ(e->String(), c.message);
    EXPECT_EQ(e->Fields().at("device_addr"), 7);
    EXPECT_TRUE(t.seen.empty());
    EXPECT_EQ(t.calls, 0);
  }
}

// Error-only results give null, tuples and fixed arrays give JSON arrays, maps give objects with
// string keys, and a Json return value is dropped to null.
TEST(CatalogueTest, Results) {
  Toy t;
  struct Case {
    const char* name;
    std::vector<util::Json> args;
    const char* want;
  } cases[] = {
      {"Quiet", {}, "null"},   {"Pair", {}, "[4,12]"},       {"GetLevel", {9}, "9"},
      {"IsIt", {1}, "true"},   {"Table", {}, R"({"1":25})"}, {"Four", {}, "[3,2,1,0]"},
      {"Generic", {}, "null"},  // interface-kind results are dropped
      {"Addr", {}, "7"},        // hidden from the listing, still runnable
  };
  for (const auto& c : cases) {
    auto r = ToyCommands().Run(t, c.name, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().String();
    EXPECT_EQ(util::Dump(*r), c.want) << c.name;
  }
}

// An error from the method becomes Run's error with its message unchanged, and no result is
// returned.
TEST(CatalogueTest, ErrorResultEndsTheDispatch) {
  Toy t;
  auto r = ToyCommands().Run(t, "Fail", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "no reply on command");
}

}  // namespace
}  // namespace velmor::devices::types
