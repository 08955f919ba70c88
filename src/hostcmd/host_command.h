#pragma once
// Runs a program of the host and collects what it prints.
//
// The program is started directly with its argument list, never through a
// shell, in a process group of its own, with an empty signal mask and every
// signal at its default action (the service blocks and ignores some). Its
// standard input is /dev/null; standard output and standard error go into one
// pipe, so their lines arrive interleaved as the program wrote them. The
// environment is the service's with LC_ALL=C, so output reads the same in
// every locale. When the time-out passes, whether the program still writes or
// has closed its output, the whole process group is killed.
#include <chrono>
#include <string>
#include <vector>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::hostcmd {

// Output kept at most; the rest is read and dropped so the program never blocks.
inline constexpr std::size_t kMaxOutput = 1 << 20;

struct Command {
  // An absolute path, or a name looked up on the search path (PATH).
  std::string program;
  std::vector<std::string> args;
  util::Duration timeout = std::chrono::seconds(30);
};

struct Outcome {
  std::string output;  // standard output and standard error together
  // Plain errors: "unable to start <program>: <reason>", "exit status <n>",
  // "signal: <name>", "killed after time-out of <duration>".
  verrors::Error err;
};

// Runs the command to its end or its time-out, whichever comes first.
Outcome Run(const Command& command);

}  // namespace velmor::hostcmd
