#pragma once
// What the host tells about itself: core temperatures, memory and swap use,
// and the mounted local file systems, read from the text of three standard
// commands.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::sysinfo {

struct Memory {
  std::int64_t Total = 0;  // bytes
  std::int64_t Used = 0;
  std::int64_t Free = 0;
};

struct Partition {
  std::string Filesystem;
  std::int64_t Used = 0;       // in the report's block units
  std::int64_t Available = 0;  // in the report's block units
  std::int64_t Capacity = 0;   // use in percent
  std::string MountPoint;
};

// File system kinds never listed (compared trimmed and lower-cased).
inline constexpr std::string_view kSkippedFilesystems[] = {"devtmpfs", "tmpfs", "devfs"};

// The programs Get runs.
struct Commands {
  std::string sensors = "/usr/bin/sensors";
  std::string free = "/usr/bin/free";
  std::string df = "/usr/bin/df";
};

struct SystemInfo {
  std::map<std::int64_t, double> Temperatures;  // by core number, degrees Celsius
  Memory Mem;
  Memory Swap;
  std::vector<Partition> Partitions;

  // Each runs its command and fills its part from the lines that match. The
  // errors are plain: "<step>: <cause>". A number that does not convert ends
  // the function at its line; what was filled before stays.
  verrors::Error FetchMemory(const std::string& command);        // "free -b"
  verrors::Error FetchPartitions(const std::string& command);    // "df -lP"
  verrors::Error FetchTemperatures(const std::string& command);  // "sensors"

  // {"temperatures": {"0": 45.0, ...}, "memory": {...}, "swap": {...},
  //  "partitions": [...] or null}.
  util::Json JSON() const;
};

// Runs the three fetches at once, each on a worker of its own under the
// Recover guard, and waits for all of them. A failure is logged by its worker
// ("Unable to get system temperatures", "... memory", "... partitions") and
// returned (any one of them when several failed).
verrors::Result<SystemInfo> Get(const Commands& commands = {});

}  // namespace velmor::sysinfo
