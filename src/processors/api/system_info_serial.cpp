/*
 * Lists the serial ports a new circle could use. For each pattern it scans the pattern's directory
 * for names that start with its prefix and sorts them. It then drops ports in `used` and the
 * never-listed port, and test-opens the rest unless the path contains kNoOpenTest. A directory
 * that cannot be opened aborts the whole listing with an error, discarding ports already found.
 */
#include "processors/api/system_info_serial.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial/serial.h"

namespace velmor::processors::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOperatingSystemError = "operating system error";

// True only when Open returns no error. The port is closed at once, and the result of Close is
// ignored.
bool Opens(const std::string& path) {
  serial::Port port;
  const serial::Config test{.Address = path,
                            .BaudRate = 9600,
                            .DataBits = 8,
                            .StopBits = 1,
                            .Parity = "N",
                            .Timeout = 100ms,
                            .RS485 = {}};
  if (port.Open(test)) return false;
  (void)port.Close();
  return true;
}

}  // namespace

verrors::Result<std::vector<std::string>> GetActiveSerialPorts(
    const std::set<std::string, std::less<>>& used, std::span<const std::string_view> patterns) {
  std::vector<std::string> out;
  for (std::string_view pattern : patterns) {
    // The directory keeps its trailing slash and the rest is the name prefix: "/dev/ttyUSB" gives
    // "/dev/" and "ttyUSB".
    const auto slash = pattern.rfind('/');
    const std::string dir(pattern.substr(0, slash + 1));
    const std::string_view prefix = pattern.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      return std::unexpected(
          verrors::VelmorError::New()
              .Type(kOperatingSystemError)
              .Messagef("unable to read directory (%s): %s", dir, std::strerror(errno)));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      // This is a prefix match, so "ttyS" also matches "ttyS10", and "ttyM" matches "ttyMUE32",
      // which the path check below drops.
      if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // Names sort as plain strings, so "ttyS10" comes before "ttyS2".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = dir + name;
      if (used.contains(path) || path == kNeverListedPort) continue;
      // A port that fails the test open is skipped silently.
      if (path.find(kNoOpenTest) == std::string::npos && !Opens(path)) continue;
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace velmor::processors::api
