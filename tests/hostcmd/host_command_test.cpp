/*
 * Runs hostcmd::Run against throw-away shell scripts and system programs and checks the Outcome it
 * returns: the output, the error text for exit status, signal or start failure, literal arguments,
 * PATH lookup, the child's signal state and locale, time-out killing, and the output cap. Scripts
 * live in a FakePrograms directory, which PathFirst can put first on PATH. Tests that change
 * process-wide state restore it right after Run and before any assertion, so a failed assertion
 * leaves the state as it was.
 */
#include "hostcmd/host_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostcmd/fake_programs.h"

namespace velmor::hostcmd {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;

TEST(HostCommand, OutcomeOfFinishedPrograms) {
  FakePrograms fakes;
  // The expected "out1\nerr1\nout2\n" shows that stdout and stderr come back as one text, in the
  // order they were written.
  const std::string both = fakes.Script("both", "echo out1; echo err1 >&2; echo out2; exit 0");
  const std::string fails = fakes.Script("fails", "echo broken >&2; exit 3");
  // The shell kills itself with SIGTERM, so the error names the signal rather than an exit status.
  const std::string killed = fakes.Script("killed", "kill -TERM $$");
  struct Case {
    std::string program;
    std::string output;
    std::string err;
  } cases[] = {
      {both, "out1\nerr1\nout2\n", ""},
      {fails, "broken\n", "exit status 3"},
      {killed, "", "signal: Terminated"},
      {fakes.Path("missing"), "",
       "unable to start " + fakes.Path("missing") + ": No such file or directory"},
      {"velmor-no-such-program", "",
       "unable to start velmor-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome got = hostcmd::Run({.program = c.program, .args = {}});
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.err.String(), c.err);
  }
}

TEST(HostCommand, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  FakePrograms fakes;
  const std::string marker = fakes.Path("touched");
  // Each argument is printed in brackets; a shell would have run $(touch …) and expanded *, so the
  // marker must not exist and both must come back literally.
  const std::string args = fakes.Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const Outcome got = hostcmd::Run(
      {.program = args, .args = {"--set", "1 Mar 2024 14:05:09", "$(touch " + marker + ")", "*"}});
  ASSERT_FALSE(got.err) << got.err.String();
  EXPECT_EQ(got.output, "[--set][1 Mar 2024 14:05:09][$(touch " + marker + ")][*]");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HostCommand, NameIsLookedUpOnTheSearchPath) {
  FakePrograms fakes;
  fakes.Script("date", "echo fake date \"$@\"");
  testing::PathFirst path(fakes.Dir());
  const Outcome got = hostcmd::Run({.program = "date", .args = {"--set", "x"}});
  ASSERT_FALSE(got.err) << got.err.String();
  EXPECT_EQ(got.output, "fake date --set x\n");
}

TEST(HostCommand, ChildStartsWithEmptySignalMaskAndDefaultActions) {
  // The service blocks signals on its threads and ignores SIGPIPE and SIGHUP.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // SIGPIPE and SIGHUP are set to ignored here so that the child's SigIgn mask shows whether Run
  // restored the default actions.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  const Outcome got =
      hostcmd::Run({.program = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(got.err) << got.err.String();
  std::istringstream lines(got.output);
  std::string blocked, ignored;
  // grep prints the SigBlk line and then the SigIgn line as "label hex"; each pair of reads takes
  // a label and then its mask, leaving the two masks in blocked and ignored.
  lines >> blocked >> blocked >> ignored >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << got.output;
  // Signals 33 and 34 belong to the C library's threads; no program can reset them.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ull, 0u) << got.output;
}

// The state letter follows ") ", searched from the right because the command name may hold ')'; an
// unreadable stat file or a Z state both count as gone.
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(HostCommand, TimeOutKillsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    // In the second case the script closes its pipes first, so end of output cannot signal that
    // the program finished; the time-out must still kill it.
    const char* output_first;  // what the program does with its output before it hangs
  } cases[] = {
      {"keeps its output open", ""},
      {"closes its output", "exec >/dev/null 2>&1; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    const std::string pid_file = fakes.Path("grandchild");
    const std::string hang =
        fakes.Script("hang", std::string("echo started; ") + c.output_first +
                                 "sleep 60 & echo $! > " + pid_file + "; wait");
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = hostcmd::Run({.program = hang, .args = {}, .timeout = 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(got.err.String(), "killed after time-out of 300ms");
    EXPECT_EQ(got.output, "started\n");
    std::string grandchild;
    // Polls up to 100 × 50 ms = 5 s for the pid file that the script writes.
    for (int i = 0; i < 100 && grandchild.empty(); ++i) {
      std::ifstream(pid_file) >> grandchild;
      if (grandchild.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(grandchild.empty());
    // The backgrounded sleep is in the script's process group; waits up to 5 s for it to vanish or
    // become a zombie.
    for (int i = 0; i < 100 && !Gone(grandchild); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Gone(grandchild)) << "sleep " << grandchild << " survived";
  }
}

TEST(HostCommand, ProgramsRunInTheCLocale) {
  const char* old = ::getenv("LC_ALL");
  const std::string kept = old ? old : "";
  ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
  FakePrograms fakes;
  // Prints LC_ALL and the number of LC_ALL= entries; "C\n1\n" means the value was replaced once
  // and not added a second time.
  const Outcome got = hostcmd::Run(
      {.program = fakes.Script("locale", "echo \"$LC_ALL\"; env | grep -c ^LC_ALL="), .args = {}});
  if (old) {
    ::setenv("LC_ALL", kept.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  ASSERT_FALSE(got.err) << got.err.String();
  EXPECT_EQ(got.output, "C\n1\n");
}

TEST(HostCommand, OutputBeyondTheCapIsDropped) {
  // head writes three times the cap without error; the output keeps exactly kMaxOutput bytes and
  // the rest is dropped.
  const Outcome got = hostcmd::Run(
      {.program = "/usr/bin/head", .args = {"-c", std::to_string(3 * kMaxOutput), "/dev/zero"}});
  ASSERT_FALSE(got.err) << got.err.String();
  EXPECT_EQ(got.output.size(), kMaxOutput);
}

}  // namespace
}  // namespace velmor::hostcmd
