#pragma once
// The human-readable state of a circle.
#include <string>
#include <string_view>

#include "util/format.h"

namespace velmor::types {

class CircleStatus {
 public:
  CircleStatus() = default;
  CircleStatus(std::string_view text) : text_(text) {}
  CircleStatus(const char* text) : text_(text) {}
  CircleStatus(std::string text) : text_(std::move(text)) {}

  // The prefix, ": " and the formatted text.
  template <typename... Args>
  static CircleStatus Format(const CircleStatus& prefix, std::string_view format,
                             const Args&... args) {
    return CircleStatus(util::Sprintf("%s: %s", prefix.text_, util::Sprintf(format, args...)));
  }

  const std::string& String() const { return text_; }

  friend bool operator==(const CircleStatus& a, const CircleStatus& b) = default;
  friend bool operator==(const CircleStatus& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const CircleStatus& a, const char* b) { return a.text_ == b; }

 private:
  std::string text_;
};

// Set by SetActualStatus from the circle's content, in this order of rank.
inline constexpr std::string_view kStatusNoDevices = "no devices";
inline constexpr std::string_view kStatusDeviceProblem = "device problem";
inline constexpr std::string_view kStatusDeviceLost = "device lost";
inline constexpr std::string_view kStatusBroken = "broken";
inline constexpr std::string_view kStatusNormal = "normal";
// Set by the runtime; the last two also as prefixes of Format.
inline constexpr std::string_view kStatusDevicesFinding = "devices finding";
inline constexpr std::string_view kStatusNotConnected = "not connected";
inline constexpr std::string_view kStatusUnableToConnect = "unable to connect";

}  // namespace velmor::types
