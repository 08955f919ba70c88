/*
 * Splits a full device ID into its circle ID and a one-byte device address. An RE2 pattern does
 * the split, and std::from_chars then reads the address digits, with both kinds of failure
 * reported as "device not found".
 */
#include "processors/api/split_id.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>

namespace velmor::processors::api {
namespace {

const RE2& Pattern() {
  // The greedy circle group makes the split fall at the last dot: "a.b.12" gives "a.b" and "12".
  // The circle part may be empty, so ".5" gives "" and 5.
  static const RE2 re(R"(^(?P<circle_id>.*)\.(?P<device_id>\d+)$)");
  return re;
}

verrors::Error NotFound(std::string message) {
  return verrors::VelmorError::New().Type(verrors::kDeviceNotFound).Messagef("%s", message);
}

}  // namespace

verrors::Result<SplitResult> SplitID(std::string_view full_id) {
  std::string circle;
  std::string digits;
  if (!RE2::FullMatch(full_id, Pattern(), &circle, &digits)) {
    return std::unexpected(NotFound(util::Sprintf("unexpected full device ID: %s", full_id)));
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // Digits above 4294967295 fail here with a range error, for example "c.99999999999".
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(
        NotFound(util::Sprintf("unexpected device ID part: %s (%s)", full_id, digits)));
  }
  // Only the low byte is kept: "c1.300" gives address 300 & 0xff = 44.
  return SplitResult{std::move(circle), static_cast<std::uint8_t>(n & 0xff)};
}

}  // namespace velmor::processors::api
