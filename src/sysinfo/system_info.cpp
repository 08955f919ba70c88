/*
 * Serializes a SystemInfo to JSON, and builds one by running the three fetches on parallel
 * threads. Each thread writes a separate part of one shared SystemInfo, and a mutex guards only
 * the shared failure slot.
 */
#include "sysinfo/system_info.h"

#include <functional>
#include <mutex>
#include <thread>

#include "logging/registry.h"
#include "recovery/recovery.h"

namespace velmor::sysinfo {
namespace {

util::Json MemoryJSON(const Memory& m) {
  return util::Json{{"total", m.Total}, {"used", m.Used}, {"free", m.Free}};
}

}  // namespace

util::Json SystemInfo::JSON() const {
  util::Json temps = util::Json::object();
  // JSON object keys are strings, so core 0 becomes "0".
  for (const auto& [core, degrees] : Temperatures) temps[std::to_string(core)] = degrees;
  // Starts as null, so a list with no partitions is written as null.
  util::Json parts = nullptr;
  for (const auto& p : Partitions) {
    parts.push_back(util::Json{{"filesystem", p.Filesystem},
                               {"used", p.Used},
                               {"available", p.Available},
                               {"capacity_percent", p.Capacity},
                               {"mount_point", p.MountPoint}});
  }
  return util::Json{{"temperatures", std::move(temps)},
                    {"memory", MemoryJSON(Mem)},
                    {"swap", MemoryJSON(Swap)},
                    {"partitions", std::move(parts)}};
}

verrors::Result<SystemInfo> Get(const Commands& commands) {
  SystemInfo info;
  std::mutex mu;  // guards failure
  verrors::Error failure;
  struct Fetch {
    std::function<verrors::Error()> run;
    const char* message;
  };
  // Each writes its own part of `info`.
  const Fetch fetches[] = {
      {[&] { return info.FetchTemperatures(commands.sensors); },
       "Unable to get system temperatures"},
      {[&] { return info.FetchMemory(commands.free); }, "Unable to get system memory"},
      {[&] { return info.FetchPartitions(commands.df); }, "Unable to get system partitions"},
  };
  {
    // The jthreads join when this block ends, so failure and info are read only after every fetch
    // has finished.
    std::vector<std::jthread> workers;
    for (const Fetch& f : fetches) {
      workers.emplace_back([&f, &mu, &failure] {
        verrors::Error err = verrors::Error::Plain("worker fault");  // stays when the body throws
        recovery::Recover([&] { err = f.run(); });
        if (!err) return;
        logging::Main().WithField("error", err.String()).Error(f.message);
        std::lock_guard lock(mu);
        // Each failure overwrites the last, so only one is kept when several fetches fail.
        failure = err;
      });
    }
  }
  if (failure) return std::unexpected(failure);
  return info;
}

}  // namespace velmor::sysinfo
