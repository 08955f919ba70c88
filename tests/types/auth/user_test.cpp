/*
 * Tests the User and Group records. PasswordHash stores an unsalted SHA-512 digest in Hash,
 * IsPasswordEqual checks against it, and SetGroup links a group and copies its ID. JSON conversion
 * hides the digest, omits an empty password, writes a missing group as null and refuses IDs that
 * are not integers in the 64-bit range. Fields builds each record's log fields.
 */
#include "types/auth/user.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "util/hex.h"

namespace velmor::types::auth {
namespace {

TEST(PasswordHash, IsTheSHA512OfThePasswordBytes) {
  User u;
  u.Password = "abc";
  // PasswordHash stores the digest in Hash and returns it, so later checks compare against that
  // stored copy.
  const Bytes& hash = u.PasswordHash();
  // FIPS 180-4 test vector.
  EXPECT_EQ(util::HexEncode(hash),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(u.Hash, hash);

  User empty;
  // Even an empty password gets a full digest of kHashSize bytes.
  EXPECT_EQ(empty.PasswordHash().size(), kHashSize);
  EXPECT_EQ(util::HexEncode(empty.Hash).substr(0, 16), "cf83e1357eefb8bd");

  User same;
  same.Password = "abc";
  EXPECT_EQ(same.PasswordHash(), hash);  // no salt: equal passwords, equal digests
  User cyrillic;
  cyrillic.Password = "пароль";
  EXPECT_EQ(cyrillic.PasswordHash(),
            PasswordDigest("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"));
}

TEST(IsPasswordEqual, NeedsAFullDigestThatMatches) {
  User u;
  u.Password = "secret";
  // IsPasswordEqual compares with the stored Hash, so the digest is computed first.
  u.PasswordHash();
  EXPECT_TRUE(u.IsPasswordEqual("secret"));
  EXPECT_FALSE(u.IsPasswordEqual("Secret"));
  EXPECT_FALSE(u.IsPasswordEqual(""));
  u.Hash.resize(32);  // a truncated digest never matches, not even its prefix
  EXPECT_FALSE(u.IsPasswordEqual("secret"));
  // With no digest at all nothing matches, not even an empty password.
  u.Hash.clear();
  EXPECT_FALSE(u.IsPasswordEqual(""));
}

TEST(SetGroup, TakesTheGroupIDOnlyFromAGroup) {
  User u;
  u.GroupID = 7;
  // A null group leaves the earlier GroupID of 7 untouched.
  u.SetGroup(nullptr);
  EXPECT_EQ(u.GroupID, 7);
  EXPECT_EQ(u.GetGroup(), nullptr);
  auto g = std::make_shared<Group>(Group{.ID = 3, .Name = "ops", .CanRead = true});
  u.SetGroup(g);
  EXPECT_EQ(u.GroupID, 3);
  EXPECT_EQ(u.GetGroup(), g);
}

TEST(UserJSON, LeavesOutHashAndEmptyPassword) {
  User u;
  u.ID = 2;
  u.Name = "оператор";
  u.GroupID = 1;
  u.Enabled = true;
  u.Password = "p";
  u.PasswordHash();
  EXPECT_EQ(
      util::Dump(util::Json(u)),
      R"({"id":2,"name":"оператор","password":"p","group_id":1,"enabled":true,"hidden":false})");
  u.Password.clear();
  EXPECT_EQ(util::Dump(util::Json(u)),
            R"({"id":2,"name":"оператор","group_id":1,"enabled":true,"hidden":false})");

  // Members missing from the input, such as id and group_id, are not required.
  User in = util::Json::parse(R"({"name":"x","password":"y","enabled":true})").get<User>();
  EXPECT_EQ(in.Name, "x");
  EXPECT_EQ(in.Password, "y");
  EXPECT_TRUE(in.Enabled);
  EXPECT_FALSE(in.GroupID) << "no group_id is no group, never group 0";
  EXPECT_THROW(util::Json::parse(R"({"name":5})").get<User>(), util::Json::exception);
}

TEST(UserJSON, AUserWithoutGroupHasNullGroupID) {
  User u;
  u.Name = "loose";
  EXPECT_EQ(util::Dump(util::Json(u)),
            R"({"id":0,"name":"loose","group_id":null,"enabled":false,"hidden":false})");
  EXPECT_FALSE(util::Json(u).get<User>().GroupID);
  // Group 0 is a real ID: it is written as 0 and read back as 0, unlike the absent group's null.
  u.GroupID = 0;
  EXPECT_EQ(util::Json(u)["group_id"], 0);
  EXPECT_EQ(util::Json(u).get<User>().GroupID, 0);
}

TEST(UserJSON, IDsMustBeIntegersInRange) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> group_id;  // none: refused
  };
  // The range is exactly that of int64: 7.0 is taken as 7, but 9223372036854775808 and 9.3e18 lie
  // just above INT64_MAX, and 1.5, strings and booleans are refused too.
  const Case cases[] = {
      {R"({"group_id":7})", 7},
      {R"({"group_id":7.0})", 7},
      {R"({"group_id":-9223372036854775808})", INT64_MIN},
      {R"({"group_id":9223372036854775807})", INT64_MAX},
      {R"({"group_id":9223372036854775808})", std::nullopt},
      {R"({"group_id":1e300})", std::nullopt},
      {R"({"group_id":-1e300})", std::nullopt},
      {R"({"group_id":9.3e18})", std::nullopt},
      {R"({"group_id":1.5})", std::nullopt},
      {R"({"group_id":"7"})", std::nullopt},
      {R"({"group_id":true})", std::nullopt},
      {R"({"id":1e300})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto j = util::Json::parse(c.json);
    if (!c.group_id) {
      EXPECT_THROW(j.get<User>(), util::Json::exception) << c.json;
      continue;
    }
    User u;
    EXPECT_NO_THROW(u = j.get<User>()) << c.json;
    EXPECT_EQ(u.GroupID, c.group_id) << c.json;
  }
  EXPECT_THROW(util::Json::parse(R"({"id":1e300})").get<Group>(), util::Json::exception);
}

TEST(GroupJSON, RoundTrips) {
  const Group g{
      .ID = 4, .Name = "viewers", .CanRead = true, .CanWrite = false, .CanConfigure = false};
  const util::Json j = g;
  EXPECT_EQ(util::Dump(j),
            R"({"id":4,"name":"viewers","can_read":true,"can_write":false,"can_configure":false})");
  // Reading back the dumped object yields a Group equal to the original, so every field survives
  // the round trip.
  EXPECT_EQ(j.get<Group>(), g);
}

TEST(LogFields, NameTheRecord) {
  User u;
  u.ID = 1;
  u.Name = "n";
  u.Hidden = true;
  // The keys of the expected log fields carry the record type as a prefix.
  EXPECT_EQ(util::Dump(util::Json(u.Fields())),
            R"({"user_enabled":false,"user_hidden":true,"user_id":1,"user_name":"n"})");
  const Group g{.ID = 2, .Name = "g"};
  EXPECT_EQ(util::Dump(util::Json(g.Fields())), R"({"group_id":2,"group_name":"g"})");
}

}  // namespace
}  // namespace velmor::types::auth
