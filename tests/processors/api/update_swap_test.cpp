// A staged file is either kept whole or the previous one comes back whole,
// in both of its forms.
#include "processors/api/update_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostcmd/fake_programs.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case stages the new unit either beside the live path (Stage) or in place (StageInPlace) and
// installs it. Rollback's destructor then runs at the end of the inner scope, and only a call to
// Keep before that point keeps the new file. The old content is longer than the new, so the exact
// comparisons also catch a file left holding bytes of the other.
TEST(StagedFile, KeptOrPutBack) {
  using Stager = decltype(&StagedFile::Stage);
  struct Case {
    const char* name;
    Stager stage;
    bool live_before;  // a unit was installed before
    bool keep;
  } cases[] = {
      {"beside, kept", &StagedFile::Stage, true, true},
      {"beside, rolled back", &StagedFile::Stage, true, false},
      {"beside, first unit rolled back", &StagedFile::Stage, false, false},
      {"in place, kept", &StagedFile::StageInPlace, true, true},
      {"in place, rolled back", &StagedFile::StageInPlace, true, false},
      {"in place, first unit rolled back", &StagedFile::StageInPlace, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FakePrograms for each case gives each case its own empty directory tree.
    testing::FakePrograms files;
    const std::string from = files.File("new/velmorapi.service", "[Service]\nExecStart=new\n");
    const std::string live = files.Path("units/velmorapi.service");
    fs::create_directories(files.Path("units"));
    if (c.live_before) files.File("units/velmorapi.service", "[Service]\nExecStart=old, longer\n");
    {
      auto staged = c.stage(from, live);
      ASSERT_TRUE(staged) << staged.error().String();
      Rollback rollback;
      // Install returns an error that tests false on success. The live file already holds the new
      // content before the rollback decides.
      ASSERT_FALSE((*staged)->Install(rollback));
      EXPECT_EQ(Slurp(live), "[Service]\nExecStart=new\n");
      if (c.keep) rollback.Keep();
    }
    // If kept, the new unit stays. If rolled back, the old unit comes back, or the path is gone
    // when there was none before.
    if (c.keep) {
      EXPECT_EQ(Slurp(live), "[Service]\nExecStart=new\n");
    } else if (c.live_before) {
      EXPECT_EQ(Slurp(live), "[Service]\nExecStart=old, longer\n");
    } else {
      EXPECT_FALSE(fs::exists(live));
    }
    // Nothing staged is left beside it.
    const auto left =
        std::distance(fs::directory_iterator(files.Path("units")), fs::directory_iterator());
    EXPECT_EQ(left, fs::exists(live) ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmor::processors::api
