/*
 * Tests the signed session token. Token::JWT writes the claims as an HS256 JSON Web Token under a
 * secret, and ParseToken checks the signature and reads the claims back. When python3 and its jwt
 * module are installed, both directions are also checked against that independent encoder and
 * decoder. BearerToken takes the token out of an Authorization header value.
 */
#include "processors/api/token.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velmor::processors::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "a-test-secret-of-this-run";

// The expiry is an hour ahead, so the token is still valid when it is parsed. CanWrite stays false
// to show that an unset flag also comes back.
Token Sample() {
  Token t;
  t.UserName = "operator";
  t.Expires = util::Time::Now().Add(1h);
  t.CanRead = true;
  t.CanConfigure = true;
  t.GroupName = "night shift";
  return t;
}

// Runs a python3 snippet and returns its standard output; empty when python3
// or its jwt module is missing.
std::string Python(const std::string& code) {
  // The code is wrapped in single quotes for the shell, so the snippets use only double quotes
  // inside. Discarding stderr turns a failed run into empty output.
  const std::string cmd = "/usr/bin/python3 -c '" + code + "' 2>/dev/null";
  // pclose as the deleter closes the pipe and waits for the child. If popen fails, `p` is null and
  // the read loop is skipped.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HavePythonJWT() {
  // system returns 0 only when the import succeeds.
  return std::system("/usr/bin/python3 -c 'import jwt' >/dev/null 2>&1") == 0;
}

TEST(Token, SignsAndVerifiesItsClaims) {
  const Token t = Sample();
  auto text = t.JWT(kSecret);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));  // {"alg":"HS256","typ":"JWT"}
  auto back = ParseToken(*text, kSecret);
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ(back->UserName, "operator");
  // The expiry must come back exactly equal to the one written.
  EXPECT_EQ(back->Expires, t.Expires);
  EXPECT_TRUE(back->CanRead);
  EXPECT_FALSE(back->CanWrite);
  EXPECT_TRUE(back->CanConfigure);
  EXPECT_EQ(back->GroupName, "night shift");
  // The same token under another secret must fail the signature check.
  EXPECT_FALSE(ParseToken(*text, "another secret"));
}

TEST(Token, CarriesTheUsersGeneration) {
  Token t = Sample();
  t.Generation = 41;
  auto back = ParseToken(*t.JWT(kSecret), kSecret);
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ(back->Generation, 41);
}

TEST(Token, RefusesMalformedAndForeignTokens) {
  const std::string good = *Sample().JWT(kSecret);
  // `dot2` is the dot before the signature. The character 3 positions into the signature is
  // changed to 'A' or 'B', whichever differs, so the signature bytes really change.
  const auto dot2 = good.rfind('.');
  std::string flipped = good;
  flipped[dot2 + 3] = flipped[dot2 + 3] == 'A' ? 'B' : 'A';
  // The last case is the header with alg "none", the original claims, and an empty signature. The
  // substr keeps the claims together with the dot that follows them.
  const std::string cases[] = {
      "",
      "abc",
      good.substr(0, dot2),      // no signature part
      good.substr(0, dot2 + 1),  // empty signature
      flipped,                   // altered signature
      good + ".x",               // four parts
      // {"alg":"none","typ":"JWT"}, the claims, no signature
      "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." +
          good.substr(good.find('.') + 1, dot2 - good.find('.')),
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseToken(c, kSecret)) << c;
}

// The signature check against an independent implementation, both ways.
TEST(Token, AgreesWithPythonJWT) {
  if (!HavePythonJWT()) GTEST_SKIP() << "python3-jwt missing";
  const std::string ours = *Sample().JWT(kSecret);
  // Python's decoder accepts only HS256 here and must find "group_name", so this checks both the
  // signature and the claim name.
  const std::string decoded =
      Python("import jwt,sys; print(jwt.decode(\"" + ours + "\", \"" + std::string(kSecret) +
             "\", algorithms=[\"HS256\"])[\"group_name\"])");
  EXPECT_EQ(decoded, "night shift");

  // A Python dict literal, hence True. The expiry lies far in the future, so the token stays
  // valid.
  const std::string claims =
      "{\"user_name\": \"py\", \"expires\": \"2200-01-01T00:00:00Z\", \"can_read\": True}";
  // Tokens signed with HS384 and HS512 under the same secret must also parse, not only HS256.
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    const std::string theirs = Python("import jwt; print(jwt.encode(" + claims + ", \"" +
                                      std::string(kSecret) + "\", algorithm=\"" + alg + "\"))");
    ASSERT_FALSE(theirs.empty()) << alg;
    auto t = ParseToken(theirs, kSecret);
    ASSERT_TRUE(t) << alg << ": " << t.error().String();
    EXPECT_EQ(t->UserName, "py");
    EXPECT_TRUE(t->CanRead);
    EXPECT_EQ(t->Generation, 0) << "claims without a generation, as tokens had before";
  }
  // A token with alg "none" is refused, even when the secret passed is empty.
  const std::string unsigned_token =
      Python("import jwt; print(jwt.encode(" + claims + ", None, algorithm=\"none\"))");
  ASSERT_FALSE(unsigned_token.empty());
  EXPECT_FALSE(ParseToken(unsigned_token, kSecret));
  EXPECT_FALSE(ParseToken(unsigned_token, ""));
}

TEST(Token, RS256IsRefused) {
  if (!HavePythonJWT()) GTEST_SKIP() << "python3-jwt missing";
  const std::string rs = Python(
      "import jwt; from cryptography.hazmat.primitives.asymmetric import rsa; "
      "k = rsa.generate_private_key(public_exponent=65537, key_size=2048); "
      "print(jwt.encode({\"user_name\": \"py\"}, k, algorithm=\"RS256\"))");
  // An empty output means that Python could not make the RSA key.
  if (rs.empty()) GTEST_SKIP() << "python3-cryptography missing";
  EXPECT_FALSE(ParseToken(rs, kSecret));
}

TEST(Token, BearerHeader) {
  // The "Bearer" prefix and surrounding spaces are stripped, a value without the scheme passes
  // unchanged, and a bare "Bearer" gives an empty token.
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"Bearer    abc  ", "abc"}, {"abc", "abc"}, {"Bearer", ""}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BearerToken(in), want) << in;
}

}  // namespace
}  // namespace velmor::processors::api
