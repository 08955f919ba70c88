// The commands a reader may run, the form of circle IDs and what an error
// shows of a foreign web page.
#include <gtest/gtest.h>

#include "processors/api/circle_id.h"
#include "processors/api/command_access.h"
#include "processors/api/page_excerpt.h"

namespace velmor::processors::api {
namespace {

// The cases fix the rule by example. Getters and the amplitude measurement start and stop read,
// while setters, restarts, initialisation and the generic dispatcher write. Matching is
// case-sensitive, so a lower-case name is refused. The bare name "Request" counts as a read,
// "RequestInputBoardParameters" does not, and an empty name does not.
TEST(CommandOnlyReads, GettersAndMeasurementsReadEverythingElseWrites) {
  const std::pair<const char*, bool> cases[] = {
      {"StatusRequest", true},
      {"AmplitudeRequest", true},
      {"AmplitudeLFRequest", true},
      {"FirmwareVersionRequest", true},
      {"AmplitudeMeasurementStart", true},
      {"AmplitudeMeasurementStop", true},
      {"SignalIsAlarm", true},
      {"Signals", true},
      {"GetFlankDisabled", true},
      {"GetOptions", true},
      {"SetAddr", false},
      {"SetThreshold", false},
      {"SetFlankDisabled", false},
      {"SetOptions", false},
      {"SoftwareRestart", false},
      {"ClearProtocol", false},
      {"RemoteControl", false},
      {"RunCommand", false},  // would dispatch any command by name
      {"Init", false},
      {"RequestInputBoardParameters", false},
      {"statusrequest", false},
      {"Request", true},
      {"", false},
  };
  for (const auto& [name, reads] : cases) EXPECT_EQ(CommandOnlyReads(name), reads) << name;
}

TEST(CheckCircleID, TakesOnlyWhatEveryRouteCanCarry) {
  // Up to 100 characters of letters, digits, '-', '_' and '.' are accepted, and 101 are refused. A
  // slash, a space, a percent escape, non-ASCII letters, '?' and a newline are each refused.
  const std::pair<std::string, bool> cases[] = {
      {"c1", true},
      {"Ring-2_north.A", true},
      {std::string(100, 'x'), true},
      {"", false},
      {std::string(101, 'x'), false},
      {"a/b", false},
      {"a b", false},
      {"a%2Fb", false},
      {"кольцо", false},
      {"a?b", false},
      {"a\nb", false},
  };
  for (const auto& [id, ok] : cases) {
    const auto err = CheckCircleID(id);
    // CheckCircleID returns an error that is false when the ID is accepted.
    EXPECT_EQ(!err, ok) << id;
    if (err) {
      ASSERT_NE(err.AsVelmorError(), nullptr);
      EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kParseDataError));
      // Every refusal, whatever character or length caused it, is a parse data error beginning
      // with the same sentence.
      EXPECT_TRUE(err.String().starts_with("circle ID must be 1 to 100 characters"))
          << err.String();
    }
  }
}

TEST(PageExcerpt, ShowsTheStartEscapedAndTheSizeOfTheRest) {
  EXPECT_EQ(PageExcerpt("Not Found"), "\"Not Found\"");
  EXPECT_EQ(PageExcerpt(""), "\"\"");
  // The page holds CR and LF, quotes, and a line shaped like a log record, followed by 100000
  // filler bytes.
  const std::string page = "<html>\r\nlevel=error msg=\"forged\"\n" + std::string(100000, 'x');
  const auto excerpt = PageExcerpt(page);
  // However long the page, the excerpt stays short: a quoted, escaped head plus a size note.
  EXPECT_LT(excerpt.size(), 140u);
  // No raw line break survives, so the page's text cannot start a new line in a log.
  EXPECT_EQ(excerpt.find_first_of("\r\n"), std::string::npos) << excerpt;
  EXPECT_TRUE(excerpt.starts_with(R"("<html>\r\nlevel=error msg=\"forged\"\nxxx)")) << excerpt;
  // The trailing figure is the size of the whole page, not of the part left out.
  EXPECT_TRUE(excerpt.ends_with("... (" + std::to_string(page.size()) + " bytes)")) << excerpt;
}

}  // namespace
}  // namespace velmor::processors::api
