// The circle's side of its link session: how link errors are treated, the
// four listeners, and the commands logger's level deciding the debug mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "converter/circle.h"
#include "converter/peer.h"
#include "converter/transports.h"
#include "logging/logger.h"
#include "options/options.h"
#include "scheme_fixture.h"
#include "types/link_errors.h"

namespace velmor::types {
namespace {

using namespace std::chrono_literals;

// Builds an error that carries both a velmor type and a message, so the cases below can vary one
// while keeping the other fixed.
verrors::Error Typed(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}

// Each case gives an error with the restart and log results expected from ClassifyLinkError. The
// type is checked first: kNoReply is neither restarted nor logged, even with "EOF" in its text. A
// read or write failure restarts only on a connection-level text such as EOF or Broken pipe, not
// on a timeout. Reports that quote a peer's reply are logged but never restart. A plain untyped
// "EOF" is only logged, and a plain hex decoding error is dropped.
TEST(LinkErrors, Classification) {
  struct Case {
    verrors::Error err;
    bool restart, log;
  } cases[] = {
      {Typed(verrors::kNoReply, "no reply on command"), false, false},
      {Typed(verrors::kNoReply, "EOF"), false, false},  // the type wins
      {Typed(verrors::kReadFailed, "unable to read from connection: EOF"), true, true},
      {Typed(verrors::kReadFailed, "unable to read from connection: timed out"), false, true},
      {Typed(verrors::kUnsuccessfulAnswer,
             "unable to write data to serial port: write: Broken pipe"),
       true, true},
      // Texts that quote what a peer sent never restart the link.
      {Typed(verrors::kUnexpectedAnswer, "unexpected reply: (454f460d) (EOF\r)"), false, true},
      {Typed(verrors::kUnsuccessfulAnswer, "unsuccessful reply: (?EOF)"), false, true},
      {Typed(verrors::kWrongDeviceCommand, "orphan reply: !broken_pipe"), false, true},
      {verrors::Error::Plain("EOF"), false, true},
      {verrors::Error::Plain("encoding/hex: invalid byte: U+0067 'g'"), false, false},
      {Typed(verrors::kUnexpectedAnswer, "unexpected reply: (21) (!)"), false, true},
  };
  for (const auto& c : cases) {
    const auto a = ClassifyLinkError(c.err);
    // The error text is streamed with each failure so the failing case can be identified in the
    // output.
    EXPECT_EQ(a.restart, c.restart) << c.err.String();
    EXPECT_EQ(a.log, c.log) << c.err.String();
  }
}

TEST(LinkErrors, RestartRequestWaitsForTheListenerOrGivesUp) {
  auto circle = testing::NewRing();
  std::shared_ptr<converter::Circle> none;
  // Before MakeRequestQueues the circle has no restart queue, so RequestRestart must return at
  // once instead of waiting.
  RequestRestart(*circle, none);  // no request queue: nothing to wait for

  circle->MakeRequestQueues();
  // The listener takes the request from the NeedRestart queue. The 10 s bound on Receive keeps the
  // test from hanging if no request ever arrives.
  std::thread listener(
      [q = circle->NeedRestart()] { EXPECT_EQ(q->Receive(10s).status, util::ChannelStatus::kOk); });
  // The test relies on this call returning once the listener has taken the request. Only after
  // that can join succeed.
  RequestRestart(*circle, none);
  listener.join();

  // Nobody takes it: a closed circle ends the wait.
  circle->Close();
  // No receiver is left now, so only the closed circle lets this call return. If Close did not end
  // the wait, the test would hang here.
  RequestRestart(*circle, none);
}

// Lines of a logger, for tests that wait for one.
class Lines {
 public:
  // Each line the logger writes is appended under mu_, because the output callback can run on a
  // listener's thread while the test is reading.
  void Attach(logging::Logger& logger) {
    logger.SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // Polls every 5 ms for up to 10 s. It returns false at the deadline so that an assertion fails
  // instead of the test hanging.
  bool WaitFor(std::string_view part) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (Count(part) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Each search restarts one byte after the previous hit, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (auto at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
    return n;
  }

 private:
  // Guards text_ against the logger callback appending while Count reads it.
  std::mutex mu_;
  std::string text_;
};

// Default-constructed ports, for links that the test never connects.
converter::CirclePort Unused() { return converter::CirclePort{}; }

TEST(LinkListeners, ErrorsRepliesAndClose) {
  auto circle = testing::NewRing();
  circle->MakeRequestQueues();
  auto link = converter::NewUDPCircle(Unused(), Unused());
  circle->SetConnection(link);
  ASSERT_EQ(circle->GetConnection(), link);
  Lines lines;
  // The circle's commands logger is where the link listeners print, so attaching here captures
  // their lines.
  lines.Attach(*circle->CommandsLogger());
  // Repeated calls return the same logger, so the Attach above sees every later line.
  EXPECT_EQ(circle->CommandsLogger(), circle->CommandsLogger());  // one per circle

  // The kNoReply error goes first. By the classification it is neither logged nor restarted, so
  // the counts below see only the write failure.
  ASSERT_EQ(link->Errors()->Send(Typed(verrors::kNoReply, "no reply on command"), 1s),
            util::ChannelStatus::kOk);
  ASSERT_EQ(link->Errors()->Send(Typed(verrors::kUnsuccessfulAnswer,
                                       "unable to write data to serial port: Broken pipe"),
                                 1s),
            util::ChannelStatus::kOk);
  // The write failure that mentions Broken pipe must put a restart request on NeedRestart.
  EXPECT_EQ(circle->NeedRestart()->Receive(10s).status, util::ChannelStatus::kOk);
  ASSERT_TRUE(lines.WaitFor("Broken pipe"));
  // Exactly one "Circle error" line shows that the kNoReply error was dropped. The circle_id field
  // tags the logged error with the ring's id.
  EXPECT_EQ(lines.Count("Circle error"), 1);
  EXPECT_EQ(lines.Count("circle_id=ring.2"), 1);

  auto command = converter::NewCommand(0x14, 7);
  converter::Reply reply(link, command);
  // The reply ends in a carriage return, which the text field should drop and the bytes field
  // should keep.
  reply.Data({'!', '0', '7', '1', '4', '\r'});
  ASSERT_EQ(link->DebugReplies()->Send(reply, 1s), util::ChannelStatus::kOk);
  ASSERT_TRUE(lines.WaitFor("msg=Reply"));
  // The reply text is trimmed, the raw bytes are logged in hex with the carriage return included,
  // and the command's bytes are logged alongside.
  EXPECT_EQ(lines.Count("reply=\"!0714\""), 1);  // white space trimmed
  EXPECT_EQ(lines.Count("bytes=21303731340d"), 1);
  EXPECT_EQ(lines.Count("command_bytes="), 1);

  // Closing the circle closes the errors channel. The listener logs that closing before it stops
  // using the logger.
  circle->Close();
  EXPECT_TRUE(circle->IsClosed());
  EXPECT_TRUE(lines.WaitFor("Circle errors channel closed"));
}

// A peer's text is quoted in the parser's reports; sending "EOF" must not
// make the circle reconnect.
TEST(LinkListeners, PeerTextDoesNotRequestRestart) {
  auto circle = testing::NewRing();
  circle->MakeRequestQueues();
  converter::testing::TCPPeer tx, rx;
  auto link =
      converter::NewTCPServerCircle({tx.Addr(), 300ms, converter::PortType::kTX, std::nullopt},
                                    {rx.Addr(), 300ms, converter::PortType::kRX, std::nullopt});
  // Connect must return no error, and both peers must accept their connection, before the circle
  // takes over the link.
  ASSERT_FALSE(link->Connect());
  ASSERT_TRUE(tx.Accept());
  ASSERT_TRUE(rx.Accept());
  circle->SetConnection(link);
  Lines lines;
  lines.Attach(*circle->CommandsLogger());

  // The peer writes "EOF\r" as reply data. The resulting parse error quotes that text, and it must
  // be logged without being treated as a lost connection.
  ASSERT_TRUE(rx.conn.Write("EOF\r"));
  ASSERT_TRUE(lines.WaitFor("EOF"));
  EXPECT_EQ(lines.Count("Circle error"), 1);
  // A 200 ms wait that ends in kTimeout shows that no restart request was sent.
  EXPECT_EQ(circle->NeedRestart()->Receive(200ms).status, util::ChannelStatus::kTimeout);
  circle->Close();
  EXPECT_TRUE(lines.WaitFor("Circle errors channel closed"));  // the listener is done with `lines`
}

// The commands logger follows the configured level, and the link copies
// commands and replies only when that level prints them.
TEST(LinkListeners, DebugModeFollowsCommandsLevel) {
  const std::string dir = (std::filesystem::path(::testing::TempDir()) / "types-levels").string();
  std::filesystem::create_directories(dir);
  const std::string_view dirs[] = {dir};
  struct Case {
    const char* level;
    bool debug_mode;
    logging::Level logger_level;
  } cases[] = {
      {"info", true, logging::Level::kInfo},    {"DEBUG", true, logging::Level::kDebug},
      {"trace", false, logging::Level::kTrace}, {"warn", false, logging::Level::kWarn},
      {"loud", true, logging::Level::kInfo},  // does not parse: info
  };
  for (const auto& c : cases) {
    // The config file is rewritten for each case, under the name that LoadConfigFrom is given
    // below.
    std::ofstream(dir + "/types_test.toml")
        << "[log]\ncommands_log_level = \"" << c.level << "\"\n";
    // The circle and link are made after the load, so they see this case's level.
    ASSERT_FALSE(options::LoadConfigFrom("types_test", dirs)) << c.level;
    auto circle = testing::NewRing();
    auto link = converter::NewUDPCircle(Unused(), Unused());
    circle->SetConnection(link);
    // Debug mode is on for info, for DEBUG (case is ignored), and for the unparsable "loud", which
    // falls back to info. It is off for trace and warn.
    EXPECT_EQ(link->DebugMode(), c.debug_mode) << c.level;
    EXPECT_EQ(circle->CommandsLogger()->GetLevel(), c.logger_level) << c.level;
    circle->Close();
  }
  // Removes the temporary config directory so later runs start empty.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::types
