/*
 * Registers five process families whose callbacks read /proc at every scrape. Only the start time
 * is computed once, at registration. Fields of /proc/self/stat are addressed by their number in
 * the proc manual, and field 3 is the first one after the command name.
 */
#include "metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::metrics {
namespace {

// Fields of /proc/self/stat after the command name (field 3 onwards).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself hold spaces or ')', so the split starts
  // after the last ')'. The +2 skips that parenthesis and the space after it.
  const auto close = line.rfind(')');
  std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

double Field(const std::vector<std::string>& f, std::size_t number) {
  // Field 14 is index 11. A field beyond the end of the line reads as 0.
  const std::size_t i = number - 3;
  return i < f.size() ? std::stod(f[i]) : 0;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
  }
  return 0;
}

std::vector<Sample> One(double v) { return {{{}, v}}; }

}  // namespace

void RegisterProcessMetrics(Registry& r) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field 22 is the start in clock ticks after boot, and btime is the boot time in seconds since
  // the epoch. With 100 ticks per second, btime 1000 and field 22 at 500, the start is 1000 +
  // 500/100 = 1005 s.
  const double start = BootTime() + Field(StatFields(), 22) / ticks;
  r.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                Kind::kCounter, {}, [ticks] {
                  const auto f = StatFields();
                  // User plus system time, fields 14 and 15, both counted in ticks.
                  return One((Field(f, 14) + Field(f, 15)) / ticks);
                });
  r.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::kGauge, {},
                [page] { return One(Field(StatFields(), 24) * page); });
  r.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::kGauge, {},
                [] { return One(Field(StatFields(), 23)); });
  r.AddCallback("process_open_fds", "Number of open file descriptors.", Kind::kGauge, {}, [] {
    std::error_code ec;
    double n = 0;
    // An error opening or advancing the directory ends the count, which returns what was counted
    // so far, 0 if the open failed.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return One(n);
  });
  r.AddCallback("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", Kind::kGauge, {},
                [start] { return One(start); });
}

}  // namespace velmor::metrics
