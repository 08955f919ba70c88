/*
 * Parses the service's flags by hand, one argument at a time, into Flags. It returns early with
 * help or an error message, and Usage gives the matching help text.
 */
#include "cmd/velmorapi/flags.h"

#include <optional>

#include "util/format.h"

namespace velmor::cmd {
namespace {

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE")
    return false;
  return std::nullopt;
}

}  // namespace

FlagsResult ParseFlags(const std::vector<std::string>& args) {
  FlagsResult r;
  auto fail = [&](std::string message) {
    r.outcome = FlagsResult::Outcome::kError;
    r.message = std::move(message);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument that does not start with '-', or a lone '-', ends the flags, and the rest are
    // left unparsed.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    // Rejects forms such as '---x', '-=x' and '--=x'.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      r.outcome = FlagsResult::Outcome::kHelp;
      return r;
    }
    if (name == "woc" || name == "routes") {
      bool& flag = name == "woc" ? r.flags.woc : r.flags.routes;
      // A bare boolean flag means true and never takes the next argument as its value. For
      // example, '-woc false' sets woc, and parsing then stops at 'false'.
      if (!value) {
        flag = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b)
        return fail(util::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
      flag = *b;
    } else if (name == "config") {
      if (!value) {
        // Without '=', config takes the next argument and skips past it. For example, '-config
        // site' sets config to 'site'.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        value = args[++i];
      }
      r.flags.config = *value;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return r;
}

std::string Usage(const std::string& program) {
  return util::Sprintf(
      "Usage of %s:\n"
      "  -config string\n"
      "    \tconfiguration file name (default \"velmorapi\")\n"
      "  -routes\n"
      "    \tprint the route table (method and path per line) and exit\n"
      "  -woc\n"
      "    \tWOC mode\n",
      program);
}

}  // namespace velmor::cmd
