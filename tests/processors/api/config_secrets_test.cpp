// A backup's configuration carries no secret; a restore keeps the secrets of
// the file it replaces.
#include "processors/api/config_secrets.h"

#include <gtest/gtest.h>

#include "options/options.h"

namespace velmor::processors::api {
namespace {

// The secret values planted in the cases below; none may survive in any output.
constexpr const char* kSecrets[] = {"sign-key", "admin-pw", "restore-pw", "db-pw"};

// Each case pairs a format with secrets spelled in several ways. These include a dotted
// `auth.secret`, a `[Auth]` table, upper- and mixed-case keys, a multi-line TOML string and a
// password inside a DSN. `kept` names text that must remain; the empty `kept` of the second case
// matches at position 0, so that case checks only the removals. The `[auth.extra]` case shows a
// sub-table of `auth` survives while its parent's secret goes.
TEST(ConfigSecrets, BackupTextHoldsNoSecretInAnyFormat) {
  struct Case {
    const char* file_name;
    std::string text;
    std::string kept;  // a setting that must stay
  } cases[] = {
      {"/etc/velmorapi.toml",
       "[api]\naddr = \"127.0.0.1:1\"\n[auth]\nsecret = \"sign-key\"\nadmin_password = "
       "'admin-pw'\nrestore_password = \"\"\"\nrestore-pw\"\"\"\ncookie_duration = \"1h\"\n"
       "[db]\ndsn = \"host=x password=db-pw\"\n",
       "cookie_duration"},
      {"/etc/velmorapi.toml", "auth.secret = \"sign-key\"\n[Auth]\nADMIN_PASSWORD = \"admin-pw\"\n",
       ""},
      {"/etc/velmorapi.toml", "[auth]\nsecret = \"sign-key\"\n[auth.extra]\nx = 1\n", "extra"},
      {"/etc/velmorapi.yaml",
       "api:\n  addr: 127.0.0.1:1\nauth:\n  secret: sign-key\n  admin_password: \"admin-pw\"\n",
       "addr"},
      {"/etc/velmorapi.json",
       "{\n \"auth\": {\n  \"secret\": \"sign-key\",\n  \"Restore_Password\": \"restore-pw\"\n },\n"
       " \"api\": {\"addr\": \"x\"}\n}\n",
       "addr"},
      {"/etc/velmorapi.env", "AUTH_SECRET=sign-key\nAUTH_ADMIN_PASSWORD=admin-pw\nAPI_ADDR=x\n",
       "API_ADDR"},
      {"/etc/velmorapi.properties", "auth.secret = sign-key\ndb.dsn=password=db-pw\napi.addr=x\n",
       "api.addr"},
      {"/etc/velmorapi.ini", "[auth]\nsecret = sign-key\n[db]\ndsn = password=db-pw\n", "[db]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the file name's extension varies alongside the format of `text`.
    auto out = WithoutSecrets(c.file_name, c.text);
    ASSERT_TRUE(out) << out.error().String();
    for (const char* s : kSecrets)
      EXPECT_EQ(out->find(s), std::string::npos) << s << " in " << *out;
    EXPECT_NE(out->find(c.kept), std::string::npos) << *out;
  }
  // Without secrets the file is carried byte for byte; TOML still parses after.
  const std::string plain = "# comment\n[api]\naddr = \"x\"   # kept as written\n";
  // On error `value_or("")` yields an empty string, which cannot equal `plain`, so this asserts
  // both success and an unchanged copy down to comments and spacing.
  EXPECT_EQ(WithoutSecrets("/a.toml", plain).value_or(""), plain);
  // The stripped text of the first case must still parse: the address stays and the signing secret
  // reads back empty.
  auto toml = WithoutSecrets("/a.toml", cases[0].text);
  ASSERT_TRUE(toml);
  auto record = options::ParseConfig("toml", *toml);
  ASSERT_TRUE(record) << record.error().String();
  EXPECT_EQ(record->APIAddr, "127.0.0.1:1");
  EXPECT_EQ(record->AuthSecret, "");
  // Text that does not parse is an error, not passed through unchanged.
  EXPECT_FALSE(WithoutSecrets("/a.toml", "[api\n"));
}

// Each expected value comes either from the restored text or from `replaced`, per key. A secret
// the archive sets itself wins, matched case-insensitively, so `Secret = "own"` replaces only the
// signing secret while the admin password still comes from `replaced`. An empty or unparsable
// replaced file adds nothing and does not fail the restore. The DSN is then the value
// `ParseConfig` gives when none is set.
TEST(ConfigSecrets, RestoreKeepsTheSecretsOfTheReplacedFile) {
  const std::string replaced =
      "[auth]\nsecret = \"sign-key\"\nadmin_password = \"admin-pw\"\n[db]\ndsn = \"db-pw\"\n";
  struct Case {
    const char* name;
    std::string restored, replaced;
    std::string secret, admin_password, dsn, addr;
  } cases[] = {
      {"a backup without secrets gets the replaced ones", "[api]\naddr = \"a\"\n", replaced,
       "sign-key", "admin-pw", "db-pw", "a"},
      {"the archive's own values win", "[Auth]\nSecret = \"own\"\n[api]\naddr = \"a\"\n", replaced,
       "own", "admin-pw", "db-pw", "a"},
      {"dotted keys in the archive", "auth.cookie_duration = \"1h\"\napi.addr = \"a\"\n", replaced,
       "sign-key", "admin-pw", "db-pw", "a"},
      {"no replaced file", "[api]\naddr = \"a\"\n", "", "", "",
       "file:database.sqlite3?cache=shared", "a"},
      {"a replaced file that does not parse", "[api]\naddr = \"a\"\n", "[auth\n", "", "",
       "file:database.sqlite3?cache=shared", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WithSecretsOf(c.restored, c.replaced);
    ASSERT_TRUE(out) << out.error().String();
    auto record = options::ParseConfig("toml", *out);
    ASSERT_TRUE(record) << record.error().String() << "\n" << *out;
    EXPECT_EQ(record->AuthSecret, c.secret);
    EXPECT_EQ(record->AuthAdminPassword, c.admin_password);
    EXPECT_EQ(record->DBDSN, c.dsn);
    EXPECT_EQ(record->APIAddr, c.addr);
  }
  // Nothing to add: the archive's text as it is.
  const std::string own = "# as backed up\n[api]\naddr = \"a\"\n";
  // `replaced` holds no secrets here, so the archive's text comes back byte for byte, comment
  // included.
  EXPECT_EQ(WithSecretsOf(own, "[api]\naddr = \"b\"\n").value_or(""), own);
  // Restored text that does not parse is an error even when the replaced file is valid.
  EXPECT_FALSE(WithSecretsOf("[api\n", replaced));
}

}  // namespace
}  // namespace velmor::processors::api
