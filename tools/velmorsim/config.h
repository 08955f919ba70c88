#pragma once
// What a simulator run is made of: for each ring its ports, devices and line
// behaviour, read from the command line and an optional ring file (JSON, or
// TOML when the file name ends in .toml), or every ring from a rings file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/time.h"
#include "velmorsim/device.h"
#include "velmorsim/transport.h"

namespace velmor::sim {

struct DeviceConfig {
  std::uint8_t addr = 0;
  std::string model;
  // Settings applied with Device::Set, in order.
  util::Json settings = util::Json::object();
};

// One converter and the ring behind it.
struct RingConfig {
  std::string name;  // how control requests name it; its index when not given
  std::vector<PortConfig> ports;
  std::vector<DeviceConfig> devices;
  util::Duration latency{};
  int baud = 0;  // 0: no pacing
  std::optional<std::size_t> cut;
  std::string web;  // address of the converter's web page; empty: none
};

struct Config {
  // One ring from the command line and --ring, or those of a --rings file.
  std::vector<RingConfig> rings;
  std::string control;  // loopback address of the control socket; empty: none
  bool verbose = false;
  bool help = false;
};

// Parses the arguments after the program name; a ring file named with
// --ring is read in place, and later flags override it (ports given on the
// command line replace the file's ports, devices are appended). --rings
// takes every ring from its file and allows only --control and --verbose
// beside it.
Result<Config> ParseCommandLine(const std::vector<std::string>& args);
// A file of one ring, applied to the first ring of `cfg` (made if missing).
Result<void> LoadRingFile(const std::string& path, Config& cfg);
// Reads a ring description already decoded into JSON.
Result<void> ApplyRingJson(const util::Json& ring, Config& cfg);
// A file of many rings: {"control": ..., "rings": [ring, ...]}, each ring as
// in a ring file, with an optional "name" and without "control".
Result<Config> LoadRingsFile(const std::string& path);
Result<Config> RingsFromJson(const util::Json& file);

// "ADDR:MODEL[:key=value...]", e.g. "12:Q:fw=5.5" or "5:generic:type=22:status=0/8".
Result<DeviceConfig> ParseDeviceArg(std::string_view text);
// {"addr": 12, "model": "Q", "fw": "5.5", "params": {...}, ...}
Result<DeviceConfig> DeviceFromJson(const util::Json& j);
Result<std::unique_ptr<Device>> BuildDevice(const DeviceConfig& desc);

std::string HelpText();

}  // namespace velmor::sim
