/*
 * Checks ParseFlags against single-dash and double-dash command lines, each case pairing arguments
 * with an expected outcome and, for runs, the expected config name and woc value. The cases expect
 * parsing to stop at the first non-flag argument or at "--", so later tokens such as "-bogus" are
 * not reported as errors.
 */
#include "cmd/velmorapi/flags.h"

#include <gtest/gtest.h>

using velmor::cmd::FlagsResult;
using velmor::cmd::ParseFlags;
using Outcome = FlagsResult::Outcome;

TEST(Flags, SingleDashRules) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config;
    bool woc;
  };
  const Case cases[] = {
      {{}, Outcome::kRun, "velmorapi", false},
      {{"-config", "site"}, Outcome::kRun, "site", false},
      {{"--config=site", "-woc"}, Outcome::kRun, "site", true},
      {{"-woc=false"}, Outcome::kRun, "velmorapi", false},
      {{"-config", "a", "extra", "-bogus"}, Outcome::kRun, "a", false},
      {{"--", "-bogus"}, Outcome::kRun, "velmorapi", false},
      {{"-h"}, Outcome::kHelp, "", false},
      {{"-help"}, Outcome::kHelp, "", false},
      {{"-bogus"}, Outcome::kError, "", false},
      {{"-config"}, Outcome::kError, "", false},
      {{"-woc=maybe"}, Outcome::kError, "", false},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args);
    const std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << where;
    // Config and woc are compared only for run outcomes, since help and error cases hold empty
    // placeholders there.
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(r.flags.config, c.config) << where;
      EXPECT_EQ(r.flags.woc, c.woc) << where;
    }
  }
  EXPECT_EQ(ParseFlags({"-bogus"}).message, "flag provided but not defined: -bogus");
  // The routes flag is checked outside the table, which has no field for it; a later -woc leaves
  // "-routes=false" false.
  EXPECT_TRUE(ParseFlags({"-routes"}).flags.routes);
  EXPECT_FALSE(ParseFlags({"-routes=false", "-woc"}).flags.routes);
  EXPECT_EQ(ParseFlags({"-routes=maybe"}).outcome, Outcome::kError);
}
