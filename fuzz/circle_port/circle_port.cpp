// The JSON forms of circles, their ports (with serial line settings) and
// operator data, as the API and backups carry them. What reads must write
// out as a form that reads back the same.
#include "converter/port.h"
#include "fuzz.h"
#include "types/circle.h"
#include "types/device_info.h"

using namespace velmor;

namespace {

void Port(const util::Json& j) {
  auto port = converter::CirclePortFromJson(j);
  if (!port) return;
  auto again = converter::CirclePortFromJson(converter::ToJson(*port));
  fuzz::Require(again && *again == *port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  const auto j = util::Json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  Port(j);
  if (j.is_object() && j.contains("ports") && j["ports"].is_array()) {
    for (const auto& p : j["ports"]) Port(p);
  }
  if (auto circle = types::Circle::FromJSON(j)) {
    const auto json = (*circle)->JSON();
    auto again = types::Circle::FromJSON(json);
    fuzz::Require(again && (*again)->JSON() == json);
  }
  if (auto info = types::DeviceInfo::FromJSON(j)) {
    auto again = types::DeviceInfo::FromJSON(info->JSON());
    fuzz::Require(again && *again == *info);
  }
  return 0;
}
