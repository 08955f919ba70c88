// Parsing of the three reports: each line is matched against one pattern
// (unanchored unless the pattern says so); lines that do not match are ignored.
#include <re2/re2.h>

#include <charconv>
#include <sstream>

#include "hostcmd/host_command.h"
#include "sysinfo/system_info.h"

namespace velmor::sysinfo {
namespace {

using namespace std::chrono_literals;

// How long one report may take before its command is killed.
constexpr util::Duration kCommandTimeout = 10s;

// The first group is a set of letters; it matches the words Mem and Swap.
constexpr char kMemoryPattern[] =
    R"((?P<what>[Mem|Swap]+):[ \t]+(?P<total>\d+)[ \t]+(?P<used>\d+)[ \t]+(?P<free>\d+))";
// The greedy filesystem group may keep trailing blanks, which is why FetchPartitions trims it.
// Example: "/dev/sda1 1000 400 600 40% /" gives blocks 1000, used 400, available 600, capacity 40
// and mount point "/"; a line without four numbers and a percent sign is skipped.
constexpr char kPartitionPattern[] =
    R"(^(?P<filesystem>.*)[ \t]+(?P<blocks>\d+)[ \t]+(?P<used>\d+)[ \t]+(?P<available>\d+)[ \t]+)"
    R"((?P<capacity>\d+)%[ \t]+(?P<mount_point>.*)$)";
// One digit of core number; the degree sign is UTF-8.
constexpr char kTemperaturePattern[] = R"(^Core (?P<core>[0-9]):\s+\+(?P<temp>\d+\.\d+)°C)";

// Strips blanks at both ends. Example: " ext4\t" gives "ext4", and an all-blank text gives "".
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decimal 64-bit integer; the cause's text on failure.
verrors::Result<std::int64_t> Int(const std::string& text) {
  std::int64_t v = 0;
  // from_chars takes no leading plus sign or blanks, so a text such as "+5" or " 5" fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(verrors::Error::Plain("value out of range"));
  // The whole text must be consumed. Example: "12a" stops at 'a' and is invalid syntax, and an
  // empty text is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(verrors::Error::Plain("invalid syntax"));
  }
  return v;
}

verrors::Result<double> Float(const std::string& text) {
  double v = 0;
  // Parses a double with the same rules as Int: the whole text must be consumed, and out of range
  // is reported apart from bad syntax.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(verrors::Error::Plain("value out of range"));
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(verrors::Error::Plain("invalid syntax"));
  }
  return v;
}

// Gives errors of the form "step: cause".
verrors::Error Wrap(std::string_view step, const verrors::Error& cause) {
  return verrors::Error::Errorf("%s: %s", step, cause.String());
}

// Runs the command and calls `line` with the groups of every matching line;
// stops at the first error `line` returns.
template <typename OnMatch>
verrors::Error EachMatch(const RE2& re, std::string_view compile_step, std::string_view fetch_step,
                         const hostcmd::Command& command, OnMatch line) {
  // A pattern that did not compile is reported before the command runs.
  if (!re.ok()) return Wrap(compile_step, verrors::Error::Plain(re.error()));
  const hostcmd::Outcome out = hostcmd::Run(command);
  // A failed command ends the fetch without parsing any output.
  if (out.err) return Wrap(fetch_step, out.err);
  const int n = re.NumberOfCapturingGroups();
  // One string per capturing group. RE2 writes into these through args and arg_ptrs, which are
  // filled only after the vectors reach their final size, so the pointers stay valid.
  std::vector<std::string> groups(static_cast<std::size_t>(n));
  std::vector<RE2::Arg> args;
  for (auto& g : groups) args.emplace_back(&g);
  std::vector<const RE2::Arg*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(&a);
  std::istringstream in(out.output);
  for (std::string text; std::getline(in, text);) {
    // PartialMatchN overwrites every group on each match, so the callback sees only the current
    // line's values.
    if (!RE2::PartialMatchN(text, re, arg_ptrs.data(), n)) continue;
    if (auto err = line(groups)) return err;
  }
  return {};
}

// The index of a named group in the groups EachMatch hands over.
std::size_t Group(const RE2& re, const std::string& name) {
  // Named groups are numbered from 1, while the vector EachMatch passes starts at 0; at throws for
  // a name the pattern lacks.
  return static_cast<std::size_t>(re.NamedCapturingGroups().at(name) - 1);
}

}  // namespace

verrors::Error SystemInfo::FetchMemory(const std::string& command) {
  // A function-local static, so the pattern is compiled once, on the first call.
  static const RE2 re(kMemoryPattern);
  const std::size_t what = Group(re, "what"), total = Group(re, "total"), used = Group(re, "used"),
                    free = Group(re, "free");
  return EachMatch(
      re, "unable to compile memory regexp", "unable to fetch memory",
      {.program = command, .args = {"-b"}, .timeout = kCommandTimeout},
      [&](const std::vector<std::string>& g) -> verrors::Error {
        const std::string kind = Lower(g[what]);
        // The group is lower-cased, so "Mem" and "Swap" match; any other word that the group can
        // match is ignored.
        Memory* target = kind == "mem" ? &Mem : kind == "swap" ? &Swap : nullptr;
        if (!target) return {};
        struct {
          const std::string& text;
          std::int64_t& field;
          const char* step;
        } numbers[] = {
            {g[total], target->Total, "unable to convert total memory (%s) to integer"},
            {g[used], target->Used, "unable to convert used memory (%s) to integer"},
            {g[free], target->Free, "unable to convert free memory (%s) to integer"},
        };
        // Each field is set as soon as it converts, so a bad used value leaves Total already
        // written. A repeated Mem or Swap line overwrites the earlier one.
        for (auto& n : numbers) {
          auto v = Int(n.text);
          if (!v) return Wrap(util::Sprintf(n.step, n.text), v.error());
          n.field = *v;
        }
        return {};
      });
}

verrors::Error SystemInfo::FetchPartitions(const std::string& command) {
  static const RE2 re(kPartitionPattern);
  const std::size_t fs = Group(re, "filesystem"), used = Group(re, "used"),
                    available = Group(re, "available"), capacity = Group(re, "capacity"),
                    mount = Group(re, "mount_point");
  return EachMatch(
      re, "unable to compile partition regexp", "unable to fetch partitions",
      {.program = command, .args = {"-lP"}, .timeout = kCommandTimeout},
      [&](const std::vector<std::string>& g) -> verrors::Error {
        Partition p{.Filesystem = Trim(g[fs]), .MountPoint = Trim(g[mount])};
        // Example: a filesystem of "tmpfs" matches an entry and the line is dropped before any
        // number is parsed.
        for (std::string_view skipped : kSkippedFilesystems) {
          if (Lower(p.Filesystem) == skipped) return {};
        }
        // text is held by value because Trim returns a temporary.
        struct {
          std::string text;
          std::int64_t& field;
          const char* step;
        } numbers[] = {
            {Trim(g[used]), p.Used, "unable to convert partition used (%s) to integer"},
            {Trim(g[capacity]), p.Capacity, "unable to convert partition capacity (%s) to integer"},
            {Trim(g[available]), p.Available,
             "unable to convert partition available memory (%s) to integer"},
        };
        for (auto& n : numbers) {
          auto v = Int(n.text);
          if (!v) return Wrap(util::Sprintf(n.step, n.text), v.error());
          n.field = *v;
        }
        // A partition is added only after all three numbers convert.
        Partitions.push_back(std::move(p));
        return {};
      });
}

verrors::Error SystemInfo::FetchTemperatures(const std::string& command) {
  static const RE2 re(kTemperaturePattern);
  const std::size_t core = Group(re, "core"), temp = Group(re, "temp");
  return EachMatch(re, "unable to compile temperature regexp", "unable to fetch temperature",
                   {.program = command, .args = {}, .timeout = kCommandTimeout},
                   [&](const std::vector<std::string>& g) -> verrors::Error {
                     auto number = Int(g[core]);
                     if (!number) {
                       return Wrap(util::Sprintf("unable to convert core (%s) to integer", g[core]),
                                   number.error());
                     }
                     // The temperature group always has a dot, such as "45.0", since the pattern
                     // needs one.
                     auto degrees = Float(g[temp]);
                     if (!degrees) {
                       return Wrap(
                           util::Sprintf("unable to convert temperature (%s) to float", g[temp]),
                           degrees.error());
                     }
                     // A repeated core number overwrites the earlier temperature.
                     Temperatures[*number] = *degrees;
                     return {};
                   });
}

}  // namespace velmor::sysinfo
