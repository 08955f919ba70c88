/*
 * Checks GetActiveSerialPorts, which lists devices whose paths begin with one of the given name
 * patterns and leaves out those named in the in-use list. Per the expected list, a ttyS entry that
 * is not a serial device is dropped, while ttyM entries are listed without being opened.
 * Pseudo-terminals give real devices that open like serial ports. A pattern whose directory is
 * missing gives an operating-system error.
 */
#include "processors/api/system_info_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "hostcmd/fake_programs.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal: a device that opens like a serial port.
class Pty {
 public:
  // posix_openpt opens the master side. grantpt and unlockpt make the slave side, whose path
  // ptsname gives, openable.
  Pty() : fd_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    ::grantpt(fd_);
    ::unlockpt(fd_);
  }
  ~Pty() { ::close(fd_); }
  std::string Path() const { return ::ptsname(fd_); }

 private:
  int fd_;
};

TEST(SerialPorts, ListsPortsThatOpenAndAreNotUsedByACircle) {
  testing::FakePrograms dev;
  Pty free_port, used_port;
  // Symlinks give the ttyUSB names a device behind them that opens like a serial port.
  fs::create_symlink(free_port.Path(), dev.Path("ttyUSB1"));
  fs::create_symlink(used_port.Path(), dev.Path("ttyUSB0"));
  dev.File("ttyS0", "");  // exists but is no serial device
  dev.File("ttyM1", "");  // listed without being opened
  dev.File("ttyM0", "");
  dev.File("console", "");  // no pattern's name
  const std::string patterns_text[] = {dev.Path("ttyS"), dev.Path("ttyM"), dev.Path("ttyUSB"),
                                       dev.Path("ttyXRUSB")};
  const std::string_view patterns[] = {patterns_text[0], patterns_text[1], patterns_text[2],
                                       patterns_text[3]};

  // ttyUSB0 is passed as in use by a circle, so of the two openable ports only ttyUSB1 may appear.
  auto ports = GetActiveSerialPorts({dev.Path("ttyUSB0")}, patterns);
  ASSERT_TRUE(ports) << ports.error().String();
  EXPECT_EQ(*ports,
            (std::vector<std::string>{dev.Path("ttyM0"), dev.Path("ttyM1"), dev.Path("ttyUSB1")}));

  // The error names the pattern's directory part, with its trailing slash.
  const std::string_view missing[] = {"/nonexistent-velmor/ttyS"};
  auto failed = GetActiveSerialPorts({}, missing);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().AsVelmorError(), nullptr);
  EXPECT_EQ(failed.error().AsVelmorError()->ErrType(), "operating system error");
  EXPECT_EQ(failed.error().String(),
            "unable to read directory (/nonexistent-velmor/): No such file or directory");
}

// An empty device directory gives an empty list, not an error.
TEST(SerialPorts, NoDevicesGivesAnEmptyList) {
  testing::FakePrograms dev;
  const std::string pattern = dev.Path("ttyS");
  const std::string_view patterns[] = {pattern};
  auto ports = GetActiveSerialPorts({}, patterns);
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports->empty());
}

}  // namespace
}  // namespace velmor::processors::api
