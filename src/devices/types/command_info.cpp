#include "devices/types/command_info.h"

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

}  // namespace velmor::devices::types
