#pragma once
// The serial port devices of the host that a new "com-port" circle could use.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verrors/verrors.h"

namespace velmor::processors::api {

// Device name patterns, in listing order: a directory and a name prefix.
inline constexpr std::string_view kSerialPatterns[] = {"/dev/ttyS", "/dev/ttyM", "/dev/ttyUSB",
                                                       "/dev/ttyXRUSB"};
inline constexpr std::string_view kNeverListedPort = "/dev/ttyMUE32";
// Paths containing this are listed without the open test.
inline constexpr std::string_view kNoOpenTest = "ttyM";

// The ports that exist, can be opened (9600 8N1, 100 ms) and are not in
// `used` (the port addresses of every circle, which are never opened, so a
// running ring is never disturbed). Ports of the first pattern first, each
// pattern's in name order; empty when there are none. A directory that cannot
// be listed: "operating system error", "unable to read directory (%s): %s".
verrors::Result<std::vector<std::string>> GetActiveSerialPorts(
    const std::set<std::string, std::less<>>& used,
    std::span<const std::string_view> patterns = kSerialPatterns);

}  // namespace velmor::processors::api
