#pragma once
// One entry of a driver's command catalogue: an operation's name with the
// type names and kind numbers of its parameters and results.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velmor::devices::types {

// The kind numbers a catalogue entry reports for each form of type.
enum class Kind : int {
  kBool = 1,
  kInt = 2,    // signed integer, native width
  kUint8 = 8,  // also every named byte type
  kUint16 = 9,
  kUint32 = 10,
  kArray = 17,
  kInterface = 20,  // every error result, the link session, generic values
  kMap = 21,
  kPointer = 22,
  kSlice = 23,
  kString = 24,
  kStruct = 25,
};

struct ArgumentInfo {
  std::string Type;
  types::Kind Kind = types::Kind::kInterface;

  friend bool operator==(const ArgumentInfo&, const ArgumentInfo&) = default;
};

struct CommandInfo {
  static constexpr std::string_view kCatalogueName = "commandinfo.CommandInfo";

  std::string Name;
  std::vector<ArgumentInfo> ArgumentsIn;
  std::vector<ArgumentInfo> ArgumentsOut;  // the trailing error included

  // {"name", "arguments_in", "arguments_out"}; empty lists are left out.
  util::Json JSON() const;

  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

// A driver's catalogue as callers see it, names ascending.
using CommandTable = std::map<std::string, CommandInfo>;

util::Json CommandTableJSON(const CommandTable& table);
// The same as JSON text, made once per table and shared: every device of a
// model shows its driver's catalogue, so the scheme answer repeats one text.
std::shared_ptr<const std::string> CommandTableText(const CommandTable& table);

}  // namespace velmor::devices::types
