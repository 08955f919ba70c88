/*
 * Tests SystemInfo, which fills memory, partitions and core temperatures by running a command for
 * each and parsing its report, then serializes them as JSON. Each command is a shell script from
 * FakePrograms that prints a recorded report only when called with the expected arguments. The
 * Fetch steps are checked alone, with their errors and partly filled results, and Get runs all
 * three.
 */
#include "sysinfo/system_info.h"

#include <gtest/gtest.h>

#include "hostcmd/fake_programs.h"

namespace velmor::sysinfo {
namespace {

using testing::FakePrograms;

// A fake that checks its arguments and prints a recorded report.
std::string Fake(const FakePrograms& fakes, const std::string& name, const std::string& args,
                 const std::string& report, int status = 0) {
  // The report goes to a file the script cats, so its text needs no shell quoting; a wrong
  // argument list prints the arguments and exits with 9, which would surface as exit status 9.
  fakes.File(name + ".txt", report);
  return fakes.Script(name, "[ \"$*\" = \"" + args +
                                "\" ] || { echo \"bad arguments: $*\"; exit 9; }\ncat '" +
                                fakes.Path(name + ".txt") + "'\nexit " + std::to_string(status));
}

// Byte values, as asked for with -b; only the total, used and free columns reach the JSON.
constexpr char kFree[] =
    "               total        used        free      shared  buff/cache   available\n"
    "Mem:      8219541504  2151632896  3781144576   171286528  2645630976  6067908608\n"
    "Swap:     2147479552           0  2147479552\n";

// The expected result drops the tmpfs, TMPFS and devtmpfs rows, keeps the mount point with a space
// whole and leaves the 1024-blocks column out.
constexpr char kDf[] =
    "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
    "udev               4000356        0   4000356       0% /dev\n"
    "tmpfs               802676     1644    801032       1% /run\n"
    "/dev/sda1        102626232 45678912  51688192      47% /\n"
    "TMPFS              4013376        0   4013376       0% /dev/shm\n"
    "devtmpfs              4096        0      4096       0% /dev/pts2\n"
    "/dev/sda2           523248     5972    517276       2% /boot/efi\n"
    "/dev/mapper/vg-data 2000000 10 1999990 1% /srv/operator data\n";

// Only Core lines count, keyed by core number: the later Core 1 value 53.0 replaces 51.5, Core 3
// without limits still counts, and Core 12, the package line and the ACPI sensor are absent from
// the result.
constexpr char kSensors[] =
    "coretemp-isa-0000\n"
    "Adapter: ISA adapter\n"
    "Package id 0:  +52.0°C  (high = +80.0°C, crit = +100.0°C)\n"
    "Core 0:        +49.0°C  (high = +80.0°C, crit = +100.0°C)\n"
    "Core 1:        +51.5°C  (high = +80.0°C, crit = +100.0°C)\n"
    "Core 12:       +99.0°C  (high = +80.0°C, crit = +100.0°C)\n"
    "Core 3:  +45.0°C\n"
    "Core 1:        +53.0°C\n"
    "\n"
    "acpitz-acpi-0\n"
    "Adapter: ACPI interface\n"
    "temp1:        +27.8°C  (crit = +105.0°C)\n";

TEST(SystemInfo, RecordedReportsAreParsed) {
  FakePrograms fakes;
  SystemInfo info;
  ASSERT_EQ(info.FetchMemory(Fake(fakes, "free", "-b", kFree)).String(), "");
  ASSERT_EQ(info.FetchPartitions(Fake(fakes, "df", "-lP", kDf)).String(), "");
  ASSERT_EQ(info.FetchTemperatures(Fake(fakes, "sensors", "", kSensors)).String(), "");
  EXPECT_EQ(
      util::Dump(info.JSON()),
      R"({"temperatures":{"0":49.0,"1":53.0,"3":45.0},)"
      R"("memory":{"total":8219541504,"used":2151632896,"free":3781144576},)"
      R"("swap":{"total":2147479552,"used":0,"free":2147479552},"partitions":[)"
      R"({"filesystem":"udev","used":0,"available":4000356,"capacity_percent":0,"mount_point":"/dev"},)"
      R"({"filesystem":"/dev/sda1","used":45678912,"available":51688192,"capacity_percent":47,"mount_point":"/"},)"
      R"({"filesystem":"/dev/sda2","used":5972,"available":517276,"capacity_percent":2,"mount_point":"/boot/efi"},)"
      R"({"filesystem":"/dev/mapper/vg-data","used":10,"available":1999990,"capacity_percent":1,)"
      R"("mount_point":"/srv/operator data"}]})");
}

TEST(SystemInfo, FailuresNameTheStepAndKeepWhatWasFilled) {
  FakePrograms fakes;
  const std::string overflow = "99999999999999999999";
  struct Case {
    const char* name;
    std::function<verrors::Error(SystemInfo&)> fetch;
    std::string want;
    std::function<void(const SystemInfo&)> kept;
  } cases[] = {
      {"sensors not installed",
       [&](SystemInfo& i) { return i.FetchTemperatures(fakes.Path("no-sensors")); },
       "unable to fetch temperature: unable to start " + fakes.Path("no-sensors") +
           ": No such file or directory",
       nullptr},
      {"no sensors found",
       [&](SystemInfo& i) {
         return i.FetchTemperatures(Fake(fakes, "sensors1", "", "No sensors found!\n", 1));
       },
       "unable to fetch temperature: exit status 1", nullptr},
      {"swap overflows",
       [&](SystemInfo& i) {
         // The first Mem line sets Mem.Total to 10 before the overflowing Swap line stops parsing,
         // so the trailing Mem line is never read and Swap.Total stays 0.
         return i.FetchMemory(
             Fake(fakes, "free1", "-b",
                  "Mem: 10 4 6 0 0 6\nSwap: " + overflow + " 0 1\nMem: 20 8 12\n"));
       },
       "unable to convert total memory (" + overflow + ") to integer: value out of range",
       [](const SystemInfo& i) {
         EXPECT_EQ(i.Mem.Total, 10);
         EXPECT_EQ(i.Swap.Total, 0);
       }},
      {"used blocks overflow",
       [&](SystemInfo& i) {
         // The first row is stored before the second overflows; the third row is never reached.
         return i.FetchPartitions(Fake(fakes, "df1", "-lP",
                                       "/dev/sda1 100 50 50 50% /\n/dev/sdb1 100 " + overflow +
                                           " 50 50% /mnt\n/dev/sdc1 1 1 1 1% /x\n"));
       },
       "unable to convert partition used (" + overflow + ") to integer: value out of range",
       [](const SystemInfo& i) {
         ASSERT_EQ(i.Partitions.size(), 1u);
         EXPECT_EQ(i.Partitions[0].MountPoint, "/");
       }},
      {"df fails",
       [&](SystemInfo& i) { return i.FetchPartitions(Fake(fakes, "df2", "-lP", "", 2)); },
       "unable to fetch partitions: exit status 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemInfo info;
    EXPECT_EQ(c.fetch(info).String(), c.want);
    if (c.kept) c.kept(info);
  }
}

TEST(SystemInfo, GetRunsAllThreeAndFailsWhenOneFails) {
  FakePrograms fakes;
  Commands commands{.sensors = Fake(fakes, "sensors", "", kSensors),
                    .free = Fake(fakes, "free", "-b", kFree),
                    .df = Fake(fakes, "df", "-lP",
                               "Filesystem 1024-blocks Used Available Capacity Mounted on\n")};
  auto info = Get(commands);
  ASSERT_TRUE(info) << info.error().String();
  EXPECT_EQ(info->Temperatures.size(), 3u);
  EXPECT_EQ(info->Swap.Free, 2147479552);
  // A df report with only its header leaves no partitions, which serialize as null rather than an
  // empty array.
  EXPECT_TRUE(info->JSON()["partitions"].is_null());

  // One missing command is enough for Get to fail, and its error carries the temperature step's
  // prefix.
  commands.sensors = fakes.Path("absent");
  auto failed = Get(commands);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().String().starts_with("unable to fetch temperature"))
      << failed.error().String();
}

}  // namespace
}  // namespace velmor::sysinfo
