#pragma once
// The JSON value type of the service. Objects keep their members in insertion
// order, since the wire formats fix member order.
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::util {

using Json = nlohmann::ordered_json;

// Encodes without failing on text that is not UTF-8 (device text may not be):
// invalid bytes become U+FFFD.
inline std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmor::util
