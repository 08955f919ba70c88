// Malformed and hostile input: every reader returns an error or settings,
// never crashes, hangs or walks an exploding tree.
#include "options/readers.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::options::detail {
namespace {

using ::testing::HasSubstr;

// Every reader in this list gets the whole hostile input set, so the sweep below makes seven calls
// to Read for each input.
constexpr Format kFormats[] = {Format::kJSON, Format::kTOML,   Format::kYAML, Format::kProperties,
                               Format::kHCL,  Format::kDotenv, Format::kINI};

// Builds the deep and long inputs by concatenation; for example, Repeat("[", 3) gives "[[[", and
// an n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Fixed-seed byte noise, so a failing input comes back the same on every run. Each byte is the low
// 8 bits of the generator output, so NUL bytes and bytes above 0x7F both occur.
std::string Junk(unsigned seed, std::size_t size) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Inputs thrown at every reader.
std::vector<std::string> HostileInputs() {
  // Truncated tokens, unterminated quotes and escapes, aliases, and runs of brackets or indents.
  // The runs go to tens of thousands of levels, far past the depth of under 40 that
  // NestingAndKeyLimits shows is rejected.
  std::vector<std::string> in = {
      std::string("\0\0\0", 3),
      "\xff\xfe\x00\x01",
      "{",
      "}",
      "[",
      "]",
      "\"",
      "'",
      "=",
      ":",
      "a",
      "a =",
      "= a",
      "[a",
      "a { ",
      "a = {",
      "/*",
      "\\",
      "a=\\u",
      "a=\\u12",
      "a: &x [*x]",
      "a: b: c",
      "\t- a\n -b",
      "a = \"\\",
      "a = '",
      "a.b.c.d = [1, [2, [3]], {x = 1}]",
      "export",
      "export =",
      "A=\"x",
      "A=\"x\" y",
      "[[a]]\nb=1\n[a]\n",
      "\xEF\xBB\xBF[a]\nb=1",
      Repeat("[", 100000),
      Repeat("{", 100000),
      Repeat("a {", 10000),
      Repeat("a:\n ", 5000),
      Repeat("- ", 50000),
      Repeat("{\"a\":", 5000),
      Repeat("a = [", 10000),
      "a = " + Repeat("[", 10000),
      Repeat("x", 100000),
      "a=" + Repeat("\\", 1001),
      Repeat("a=1\\\n", 10000),
  };
  // Twenty noise inputs of growing length: seed 1 gives 64 bytes and seed 20 gives 1280.
  for (unsigned seed = 1; seed <= 20; ++seed) in.push_back(Junk(seed, 64 * seed));
  return in;
}

TEST(Readers, HostileInputNeverCrashes) {
  const auto inputs = HostileInputs();
  for (Format f : kFormats) {
    for (const std::string& text : inputs) {
      // Finishing the loop is itself the check for no crash or hang. Beyond that, a failure must
      // carry a message, and a success may hold at most kMaxKeys entries.
      auto r = Read(f, text);
      if (!r)
        EXPECT_FALSE(r.error().String().empty());
      else
        EXPECT_LE(r->Size(), kMaxKeys);
    }
  }
}

// Every case must fail with a message containing its fragment. Forty levels is past the depth
// limit for JSON, HCL and TOML, and the first YAML anchor contains an alias to itself, so its
// depth has no end.
TEST(Readers, NestingAndKeyLimits) {
  struct Case {
    Format format;
    std::string text;
    std::string_view error;
  } cases[] = {
      {Format::kJSON, Repeat("{\"a\":", 40) + "1" + Repeat("}", 40), "nesting deeper"},
      {Format::kYAML, "a: &a\n  b: *a\n", "nesting deeper"},
      {Format::kHCL, Repeat("a {", 40) + Repeat("}", 40), "nesting deeper"},
      {Format::kTOML, "[" + Repeat("a.", 40) + "b]\nc = 1\n", "nesting deeper"},
      // Each level doubles the tree that aliases describe.
      {Format::kYAML,
       "a: &a {x: 1, y: 2}\n" +
           [] {
             // Builds l1 to l29, where p and q both alias the level below. l1 thus stands for 2
             // copies of a, l2 for 4, and l29 for 2^29, yet the text stays a few kilobytes. The
             // reader must stop with "more than" rather than expand it.
             std::string s;
             for (int i = 1; i < 30; ++i) {
               s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {p: *" +
                    (i == 1 ? "a" : "l" + std::to_string(i - 1)) + ", q: *" +
                    (i == 1 ? "a" : "l" + std::to_string(i - 1)) + "}\n";
             }
             return s;
           }(),
       "more than"},
      {Format::kProperties,
       [] {
         std::string s;
         // i runs from 0 to kMaxKeys inclusive, which gives kMaxKeys + 1 distinct keys, exactly
         // one over the limit.
         for (std::size_t i = 0; i <= kMaxKeys; ++i) s += "k" + std::to_string(i) + "=1\n";
         return s;
       }(),
       "more than"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.format, c.text);
    // Only the first 80 characters go into the failure output, which keeps it readable for the
    // generated inputs.
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_THAT(r.error().String(), HasSubstr(c.error));
  }
}

// Line-based limits and quirks of the INI library that must not lose data.
TEST(Readers, INILines) {
  auto r = Read(Format::kINI, "[db]\ndsn = " + std::string(300, 'x') + "\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), HasSubstr("line 2: line longer than"));

  // Indentation, a tab, a CRLF ending, single quotes and an upper-case key must all still give
  // their values. Keys are looked up as lower-case "section.key", and the quotes are stripped.
  r = Read(Format::kINI, "[db]\n  dsn = a\n  timeout = 5\n\tTYPE = 'pg'\r\n");
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(ToString(*r->Find("db.dsn")), "a");
  EXPECT_EQ(ToString(*r->Find("db.timeout")), "5");
  EXPECT_EQ(ToString(*r->Find("db.type")), "pg");
}

// In each of these inputs the token that breaks the parse contains the value. The error may
// describe the fault but must not quote that text.
TEST(Readers, ErrorsDoNotEchoValues) {
  for (auto [format, text] : std::vector<std::pair<Format, std::string>>{
           {Format::kJSON, "{\"secret\": tru3-s3cr3t}"},
           {Format::kDotenv, "SECRET=\"s3cr3t"},
           {Format::kHCL, "secret = s3cr3t"},
       }) {
    auto r = Read(format, text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), ::testing::Not(HasSubstr("s3cr3t")));
  }
}

// Each case reads one text and compares key k. The properties surrogate pair must join into a
// single code point. A doubled backslash is one literal backslash, not a line continuation.
// Single-quoted dotenv keeps \n as written. A # with no space before it stays in the value. HCL
// accepts a quoted key and a trailing comma.
TEST(Readers, EscapesAndQuoting) {
  struct Case {
    Format format;
    std::string text;
    std::string_view want;  // the value of key "k"
  } cases[] = {
      {Format::kProperties, "k = a\\tb\\u00e9\\=\\ ", "a\tb\u00e9= "},
      {Format::kProperties, "k = \\uD83D\\uDE00", "\U0001F600"},
      {Format::kProperties, "k=a\\\\\nx=1", "a\\"},
      {Format::kDotenv, "k=\"a\\nb\\\"c\" # c", "a\nb\"c"},
      {Format::kDotenv, "k='a\\nb'", "a\\nb"},
      {Format::kDotenv, "k=a#b # c", "a#b"},
      {Format::kHCL, "k = \"a\\u00e9\\\"\"", "a\u00e9\""},
      {Format::kHCL, "\"k\" = \"x\", other = [1, \"two\", {a = 1}, [true]],", "x"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.format, c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().String();
    // Guards the dereference on the next line.
    ASSERT_NE(r->Find("k"), nullptr) << c.text;
    EXPECT_EQ(ToString(*r->Find("k")), c.want) << c.text;
  }
}

}  // namespace
}  // namespace velmor::options::detail
