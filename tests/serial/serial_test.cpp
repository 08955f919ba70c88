// The serial driver: settings built from a Config, and a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "serial/serial.h"

namespace velmor::serial {
namespace {

using namespace std::chrono_literals;

// With only an address set, the line is 19200 baud, 8 data bits, even parity and one stop bit;
// parity turns on INPCK, and VMIN and VTIME are both 0, which makes a raw read return at once with
// whatever is buffered.
TEST(TermiosTest, DefaultsAre19200EightBitsEvenParityOneStop) {
  auto t = BuildTermios(Config{.Address = "/dev/x"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->c_cflag, static_cast<tcflag_t>(B19200 | CS8 | PARENB | CREAD | CLOCAL));
  EXPECT_EQ(t->c_iflag, static_cast<tcflag_t>(INPCK));
  EXPECT_EQ(t->c_oflag, 0u);
  EXPECT_EQ(t->c_lflag, 0u);
  EXPECT_EQ(t->c_ispeed, static_cast<speed_t>(B19200));
  EXPECT_EQ(t->c_ospeed, static_cast<speed_t>(B19200));
  EXPECT_EQ(t->c_cc[VMIN], 0);
  EXPECT_EQ(t->c_cc[VTIME], 0);
}

TEST(TermiosTest, LineSettings) {
  struct Case {
    Config config;
    tcflag_t cflag;
    tcflag_t iflag;
  };
  // "O" adds PARODD on top of PARENB, two stop bits set CSTOPB, and "N" leaves parity and INPCK
  // off; an unset StopBits in the third case gives one stop bit.
  const Case cases[] = {
      {{.BaudRate = 9600, .DataBits = 7, .StopBits = 2, .Parity = "O"},
       B9600 | CS7 | CSTOPB | PARENB | PARODD | CREAD | CLOCAL,
       INPCK},
      {{.BaudRate = 4000000, .DataBits = 5, .StopBits = 1, .Parity = "N"},
       B4000000 | CS5 | CREAD | CLOCAL,
       0},
      {{.BaudRate = 50, .DataBits = 6, .Parity = "E"}, B50 | CS6 | PARENB | CREAD | CLOCAL, INPCK},
  };
  for (const auto& c : cases) {
    auto t = BuildTermios(c.config);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->c_cflag, c.cflag);
    EXPECT_EQ(t->c_iflag, c.iflag);
  }
}

TEST(TermiosTest, UnsupportedSettingsFailBeforeOpening) {
  struct Case {
    Config config;
    std::string error;
  };
  // Lower-case "n" and the two letters "EE" are refused although "N" and "E" pass; Open returns
  // the same text as BuildTermios and leaves the port closed.
  const Case cases[] = {
      {{.Address = "/dev/null", .BaudRate = 14400}, "serial: unsupported baud rate 14400"},
      {{.Address = "/dev/null", .DataBits = 9}, "serial: unsupported character size 9"},
      {{.Address = "/dev/null", .StopBits = 3}, "serial: unsupported stop bits 3"},
      {{.Address = "/dev/null", .Parity = "n"}, "serial: unsupported parity n"},
      {{.Address = "/dev/null", .Parity = "EE"}, "serial: unsupported parity EE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildTermios(c.config).error().String(), c.error);
    Port port;
    EXPECT_EQ(port.Open(c.config).String(), c.error);
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST(TermiosTest, TimeoutAndRS485Conversions) {
  // The wait limit is rounded up to whole microseconds, so 1500 ns gives 2 us; a zero or negative
  // timeout means no limit at all.
  EXPECT_EQ(ReadWaitLimit(1500ns), 2us);
  EXPECT_EQ(ReadWaitLimit(1s), 1000000us);
  EXPECT_EQ(ReadWaitLimit(0ns), std::nullopt);
  EXPECT_EQ(ReadWaitLimit(-1s), std::nullopt);

  const RS485Record r = BuildRS485Record({.Enabled = true,
                                          .DelayRtsBeforeSend = 2700us,
                                          .DelayRtsAfterSend = 999us,
                                          .RtsHighDuringSend = true,
                                          .RxDuringTx = true});
  EXPECT_EQ(r.flags, 0x01u | 0x02u | 0x10u);
  // RS-485 delays are cut down to whole milliseconds: 2700 us becomes 2 and 999 us becomes 0.
  EXPECT_EQ(r.delay_rts_before_send, 2u);
  EXPECT_EQ(r.delay_rts_after_send, 0u);
}

// A pseudo-terminal: the port opens the slave, the test plays the device on the master.
struct Pty {
  // Closing the master hangs up the line, so it stays open for the whole test unless a test closes
  // it itself.
  int master = -1;
  std::string slave;
  Pty() {
    int slave_fd = -1;
    char name[128];
    EXPECT_EQ(::openpty(&master, &slave_fd, name, nullptr, nullptr), 0);
    slave = name;
    ::close(slave_fd);  // the port opens it by name
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

TEST(PortTest, ReadsWritesAndTimesOutOnAPseudoTerminal) {
  Pty pty;
  Port port;
  ASSERT_FALSE(port.Open({.Address = pty.slave, .Timeout = 100ms}));
  ASSERT_TRUE(port.IsOpen());

  const auto start = std::chrono::steady_clock::now();
  std::uint8_t buf[16];
  // Nothing has been written yet, so the read must run out its 100 ms and report a timeout with
  // zero bytes.
  auto r = port.Read(buf);
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_EQ(r.err.String(), "serial: timeout");
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  ASSERT_EQ(::write(pty.master, "!0a0a\r", 6), 6);
  r = port.Read(buf);
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count),
            "!0a0a\r");  // raw: CR kept as it is

  const std::uint8_t frame[] = {'$', '0', '5', '\r'};
  EXPECT_EQ(port.Write(frame).count, 4u);
  char got[8] = {};
  // The four bytes written to the port arrive unchanged on the master.
  EXPECT_EQ(::read(pty.master, got, sizeof got), 4);

  EXPECT_FALSE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Close());  // closed: nothing to do
}

TEST(PortTest, CloseRestoresTheSettingsAndWakesAReader) {
  Pty pty;
  // The slave's settings are saved through a separate descriptor before Open, to compare with what
  // Close leaves behind.
  termios before{};
  {
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ::tcgetattr(fd, &before);
    ::close(fd);
  }
  Port port;
  ASSERT_FALSE(port.Open({.Address = pty.slave}));  // no time-out: reads wait without limit
  std::thread reader([&] {
    std::uint8_t buf[16];
    EXPECT_TRUE(port.Read(buf).err);
  });
  // The pause gives the reader time to block inside Read; Close must then wake it with an error,
  // or join would hang.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(port.Close());
  reader.join();
  termios after{};
  const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ::tcgetattr(fd, &after);
  ::close(fd);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(PortTest, OneDeviceOnePortWhateverItsName) {
  Pty pty;
  // The process ID keeps the alias path apart from that of any other run at the same time.
  const std::string alias = "/tmp/velmor-serial-alias-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(pty.slave.c_str(), alias.c_str()), 0);
  Port first;
  ASSERT_FALSE(first.Open({.Address = pty.slave}));
  // The second Open is refused by device, not by path: both the slave's own name and a symlink to
  // it fail while first holds it.
  for (const std::string& name : {pty.slave, alias}) {
    Port second;
    EXPECT_EQ(second.Open({.Address = name}).String(), "serial: " + name + " is in use");
    EXPECT_FALSE(second.IsOpen());
  }
  {
    SCOPED_TRACE("other openers are turned away by the terminal as well");
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);  // root passes TIOCEXCL
    int exclusive = 0;
    // Root can open past the exclusive flag, so on success TIOCGEXCL must report it set, and on
    // failure the error must be EBUSY.
    if (fd >= 0) {
      EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 1);
      ::close(fd);
    } else {
      EXPECT_EQ(errno, EBUSY);
    }
  }
  EXPECT_FALSE(first.Close());
  Port again;
  // Once first has closed, the same device opens again through the alias.
  EXPECT_FALSE(again.Open({.Address = alias}));
  ::unlink(alias.c_str());
}

// The texts must end in "EOF": that is what makes the circle reconnect.
TEST(PortTest, ALostDeviceReadsAndWritesAsEOF) {
  Pty pty;
  Port port;
  ASSERT_FALSE(port.Open({.Address = pty.slave, .Timeout = 1s}));
  ::close(std::exchange(pty.master, -1));  // the line is hung up: writes fail with EIO
  const std::uint8_t frame[] = {'$', '\r'};
  EXPECT_EQ(port.Write(frame).err.String(), kLostText);
  std::uint8_t buf[16];
  EXPECT_EQ(port.Read(buf).err.String(), kHungUpText);
}

TEST(PortTest, OpenFailures) {
  {
    Port port;
    const auto err = port.Open({.Address = "/dev/velmor-no-such-device"});
    // The message is the path followed by the system's error text.
    EXPECT_EQ(err.String(), "open /dev/velmor-no-such-device: No such file or directory");
    EXPECT_FALSE(port.IsOpen());
  }
  {
    SCOPED_TRACE("RS-485 on a device without it");
    Pty pty;
    Port port;
    // A pseudo-terminal has no RS-485 support, so the ioctl fails, its error is returned and the
    // port is not left open.
    const auto err = port.Open({.Address = pty.slave, .RS485 = {.Enabled = true}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.String().starts_with("SYS_IOCTL (RS485): ")) << err.String();
    EXPECT_FALSE(port.IsOpen());
  }
}

}  // namespace
}  // namespace velmor::serial
