#pragma once
// The command line: -config NAME, -woc and -routes, with the usual single-dash flag
// rules (-flag, --flag, -flag=value, -flag value; booleans take =value only).
#include <string>
#include <vector>

namespace velmor::cmd {

struct Flags {
  std::string config = "velmorapi";  // configuration base name
  bool woc = false;                  // accepted; changes nothing
  bool routes = false;               // print the route table and exit
};

struct FlagsResult {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  Flags flags;
  std::string message;  // the parser's error for kError
};

// Parses argv[1..]; parsing stops at the first non-flag argument or "--".
FlagsResult ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" followed by each flag, its type, usage and default.
std::string Usage(const std::string& program);

}  // namespace velmor::cmd
