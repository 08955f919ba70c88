// Runs the real binary: command line, configuration errors, exit codes.
#include <gtest/gtest.h>

#include "cmd/velmorapi/service.h"

using velmor::testing::Service;


TEST(Process, DefaultsCarryOnUntilTheDatabase) {
  // The built-in DSN names no PostgreSQL server, so start-up on defaults ends there.
  Service s({"-config", "nosuch", "-woc"});
  EXPECT_EQ(s.Wait(), 1);
  const std::string err = s.Stderr();
  EXPECT_NE(err.find("Configuration file not found"), std::string::npos) << err;
  EXPECT_NE(err.find("Unable to initialize databases"), std::string::npos) << err;
}

TEST(Process, CommandLineExitCodes) {
  const std::pair<std::vector<std::string>, int> cases[] = {{{"-h"}, 0}, {{"-help"}, 0}, {{"-bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    Service s(args);
    EXPECT_EQ(s.Wait(), code) << testing::PrintToString(args);
    EXPECT_NE(s.Stderr().find("Usage of"), std::string::npos);
  }
}

TEST(Process, UnparsableConfigurationIsFatal) {
  Service s({"-config", "broken"}, {{"broken.json", "{ \"log\": "}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to load configuration file"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("config_name=broken"), std::string::npos);
}

TEST(Process, BadLevelIsFatal) {
  Service s({"-config", "site"}, {{"site.toml", "[log]\nlevel = \"loud\"\n"}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to initialize log system"), std::string::npos) << s.Stderr();
}
