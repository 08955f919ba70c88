// The limits an archive must keep before anything in it is unpacked.
#include "processors/api/backup_zip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hostcmd/fake_programs.h"
#include "processors/api/zip_edit.h"

namespace velmor::processors::api {
namespace {

using testing::FakePrograms;
using testing::Understate;

// One entry to pack: its name in the finished archive, its content, and, when non-empty, the
// placeholder it is first added under.
struct Item {
  std::string name;
  std::string content;
  // Added under this name of the same length, then renamed to `name` in the
  // finished bytes: libzip refuses to write one name twice.
  std::string added_as = "";
};

// Builds the archive from `items` and then patches each placeholder name to its real one. Because
// `added_as` and `name` have the same length, the replacement changes bytes in place and leaves
// every offset and size the zip records untouched. Each `Add` must return no error and `Finish`
// must yield bytes.
std::string Archive(const FakePrograms& files, const std::vector<Item>& items) {
  ZipBuilder zip;
  for (const auto& item : items) {
    EXPECT_FALSE(zip.Add(item.added_as.empty() ? item.name : item.added_as, item.content));
  }
  auto bytes = zip.Finish();
  EXPECT_TRUE(bytes);
  for (const auto& item : items) {
    if (item.added_as.empty()) continue;
    for (auto at = bytes->find(item.added_as); at != std::string::npos;
         at = bytes->find(item.added_as, at)) {
      bytes->replace(at, item.name.size(), item.name);
    }
  }
  return files.File("archive.zip", *bytes);
}

// With entries of at most 100 bytes, 150 in total and 3 entries: 60+60+0 = 120 passes, 4 empty
// entries break the count, 101 breaks the per-entry limit, and 60+60+60 = 180 breaks only the
// total. Paths equal after collapsing `//` or a leading `./` count as duplicates. The error names
// the later entry as it is spelled.
TEST(CheckArchive, LimitsAndDuplicateNames) {
  const ArchiveLimits limits{.entry_size = 100, .total_size = 150, .entries = 3};
  const std::string k60(60, 'x'), k101(101, 'x');
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string err;
  } cases[] = {
      {"within the limits", {{"a", k60}, {"b/c", k60}, {"b/", ""}}, ""},
      {"too many entries",
       {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}},
       "archive holds more than 3 entries"},
      {"one entry too large", {{"a", k101}}, "entry (a) is larger than 100 bytes"},
      {"all together too large",
       {{"a", k60}, {"b", k60}, {"c", k60}},
       "archive unpacks to more than 150 bytes"},
      {"same name twice",
       {{"db/users.json", "[]"}, {"db/users.json", "[]", "db/users.jso_"}},
       "entry (db/users.json) is in the archive twice"},
      {"same path spelled otherwise",
       {{"docs/a", "1"}, {"docs//a", "2"}},
       "entry (docs//a) is in the archive twice"},
      {"same path through a dot",
       {{"VERSION", "1"}, {"./VERSION", "2"}},
       "entry (./VERSION) is in the archive twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms files;
    auto zip = ZipReader::Open(Archive(files, c.items));
    ASSERT_TRUE(zip) << zip.error().String();
    // An empty string from `String()` means the archive passed every check.
    EXPECT_EQ(CheckArchive(**zip, limits).String(), c.err);
  }
}

// The header of "bomb" records 10 bytes while the data holds 1 MiB.
TEST(CheckArchive, AnEntryLargerThanRecordedFailsAsItIsRead) {
  FakePrograms files;
  ZipBuilder zip;
  ASSERT_FALSE(zip.Add("bomb", std::string(1 << 20, 'x')));
  std::string bytes = *zip.Finish();
  // Rewrites the size the archive records for "bomb" to 10, which the next assertion confirms the
  // reader reports.
  Understate(bytes, "bomb", 10);
  auto reader = ZipReader::Open(files.File("bomb.zip", bytes));
  ASSERT_TRUE(reader) << reader.error().String();
  const ZipEntry& e = (*reader)->Entries().at(0);
  ASSERT_EQ(e.size, 10u);
  // The recorded 10 bytes fit every limit, so the check before unpacking lets the entry through.
  EXPECT_FALSE(CheckArchive(**reader, {.entry_size = 100, .total_size = 100, .entries = 1}));
  // The 1 GiB cap is far above the real 1 MiB, so a failure here can only come from the data
  // outgrowing the recorded size.
  auto text = (*reader)->Read(e, 1 << 30);
  ASSERT_FALSE(text) << text->size() << " bytes read";
}

}  // namespace
}  // namespace velmor::processors::api
