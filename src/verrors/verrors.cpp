/*
 * Builds an error's JSON form and text. JSONBytes returns empty text if encoding throws.
 * Error::String gives "" for no error, otherwise the VelmorError message or the plain text.
 */
#include "verrors/verrors.h"

namespace velmor::verrors {

util::Json VelmorError::JSON() const {
  util::Json j;
  j["message"] = msg_;
  j["error_type"] = type_;
  j["payload"] = util::Json::object();
  for (const auto& [k, v] : fields_) j["payload"][k] = v;
  return j;
}

std::string VelmorError::JSONBytes() const {
  try {
    return util::Dump(JSON());
  } catch (const std::exception&) {
    return {};
  }
}

std::string Error::String() const {
  if (!impl_) return {};
  if (const auto* v = std::get_if<VelmorError>(impl_.get())) return v->String();
  return std::get<std::string>(*impl_);
}

}  // namespace velmor::verrors
