#include "devices/types/command_info.h"

#include <mutex>
#include <utility>

namespace velmor::devices::types {

namespace {
util::Json ArgumentsJSON(const std::vector<ArgumentInfo>& args) {
  util::Json list = util::Json::array();
  for (const auto& a : args) {
    list.push_back(util::Json{{"type", a.Type}, {"kind", static_cast<int>(a.Kind)}});
  }
  return list;
}
}  // namespace

util::Json CommandInfo::JSON() const {
  util::Json j = util::Json::object();
  j["name"] = Name;
  if (!ArgumentsIn.empty()) j["arguments_in"] = ArgumentsJSON(ArgumentsIn);
  if (!ArgumentsOut.empty()) j["arguments_out"] = ArgumentsJSON(ArgumentsOut);
  return j;
}

util::Json CommandTableJSON(const CommandTable& table) {
  util::Json j = util::Json::object();
  for (const auto& [name, info] : table) j[name] = info.JSON();
  return j;
}

std::shared_ptr<const std::string> CommandTableText(const CommandTable& table) {
  // Keyed by address: drivers hand out their catalogue's table, which lives
  // as long as the program. The copy kept beside the text tells another
  // table met at a reused address, whose text is then made anew.
  static std::mutex mu;
  static std::map<const CommandTable*, std::pair<CommandTable, std::shared_ptr<const std::string>>>
      texts;
  std::lock_guard lock(mu);
  auto& [copy, text] = texts[&table];
  if (!text || copy != table) {
    copy = table;
    text = std::make_shared<const std::string>(util::Dump(CommandTableJSON(table)));
  }
  return text;
}

}  // namespace velmor::devices::types
