/*
 * Turns simulator flags, ring files and rings files into a Config of rings, each with its ports,
 * device descriptions and line behaviour. Every file is first reduced to JSON (TOML goes through
 * toml++). Ring keys then pass through one shared ApplyRingKey, so a ring file and a rings-file
 * entry accept the same values. ParseCommandLine reads a --ring file in place when it meets the
 * flag, but it collects the other per-ring flags aside and applies them after the loop, so they
 * override the file whatever their order. Device text and device objects both become DeviceConfig,
 * and BuildDevice turns one into a Device.
 */
#include "velmorsim/config.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "util/format.h"

namespace velmor::sim {
namespace {

// Decimal, or hex after a 0x/0X prefix; the whole remaining text must be digits, so "12a", "" and
// a bare "0x" all give nullopt, while "0x1F" gives 31. The empty check comes after the prefix is
// removed, which is what rejects "0x". A leading minus passes, so callers range-check the value.
std::optional<long long> ParseInt(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// 0..255 is the whole byte range, so the cast below cannot wrap; 300 or -1 give an error instead.
Result<std::uint8_t> ParseAddr(long long v) {
  if (v < 0 || v > 255) return std::unexpected(util::Sprintf("address %d is outside 0..255", v));
  return static_cast<std::uint8_t>(v);
}

// One "key=value" of a device desc as the JSON that Device::Set takes:
// numbers stay numbers, "a/b/c" becomes a list, anything else stays text.
util::Json ArgValue(std::string_view key, std::string_view text) {
  // These two keep their text as written, so "fw=5" stays "5" rather than becoming the number 5,
  // and a latency stays duration text.
  if (key == "fw" || key == "latency") return std::string(text);
  if (text.find('/') != std::string_view::npos) {
    util::Json list = util::Json::array();
    std::size_t start = 0;
    // Using <= lets an empty piece after a trailing slash through, and empty pieces are kept, so
    // "0//8/" gives [0, "", 8, ""]; "0/8" gives [0, 8].
    while (start <= text.size()) {
      const auto slash = text.find('/', start);
      const auto part = text.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      auto v = ParseInt(part);
      list.push_back(v ? util::Json(*v) : util::Json(std::string(part)));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return list;
  }
  // "status" is always a list, even with one value: "status=3" gives [3], the same shape as
  // "status=0/8".
  if (auto v = ParseInt(text)) return key == "status" ? util::Json::array({*v}) : util::Json(*v);
  // Only the exact lowercase words become booleans; "True" stays text.
  if (text == "true" || text == "false") return text == "true";
  return std::string(text);
}

// The kind is a flag name without its dashes or a ring file's "kind". The whole value is the
// address, except for udp.
Result<PortConfig> ParsePort(std::string_view kind, std::string_view value) {
  PortConfig p;
  p.addr = std::string(value);
  if (kind == "tcp-server") {
    p.kind = PortKind::kTcpServer;
  } else if (kind == "tcp-client") {
    p.kind = PortKind::kTcpClient;
  } else if (kind == "udp") {
    p.kind = PortKind::kUdp;
    if (auto comma = value.find(",peer="); comma != std::string_view::npos) {
      p.addr = std::string(value.substr(0, comma));
      // The offset 6 skips the six characters of ",peer=".
      p.peer = std::string(value.substr(comma + 6));
    }
  } else if (kind == "serial") {
    p.kind = PortKind::kSerial;
  } else {
    return std::unexpected(util::Sprintf("unknown port kind %q", kind));
  }
  // Checked after the udp split, so "udp" given only ",peer=x" is refused for its empty address.
  if (p.addr.empty()) return std::unexpected(util::Sprintf("%s needs an address", kind));
  return p;
}

Result<util::Duration> ParseLatency(std::string_view text) {
  auto d = util::ParseDuration(text);
  // util::ParseDuration decides which texts are accepted; a negative duration is refused here.
  if (!d || d->count() < 0) return std::unexpected(util::Sprintf("bad duration %q", text));
  return *d;
}

}  // namespace

// Both ':' and ',' separate fields, so "12:Q,fw=5.5" reads like "12:Q:fw=5.5", and a setting's
// value can hold neither character.
Result<DeviceConfig> ParseDeviceArg(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto sep = text.find_first_of(":,", start);
    parts.push_back(
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // "12" alone has one part and is refused; empty fields are kept, so "12::" reaches the settings
  // loop with an empty part and fails there.
  if (parts.size() < 2)
    return std::unexpected(util::Sprintf("device %q: expected ADDR:MODEL[:key=value...]", text));
  auto addr = ParseInt(parts[0]);
  if (!addr) return std::unexpected(util::Sprintf("device %q: bad address", text));
  auto a = ParseAddr(*addr);
  if (!a) return std::unexpected(a.error());
  DeviceConfig desc;
  desc.addr = *a;
  desc.model = std::string(parts[1]);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string_view::npos) {
      // "silent" is the one field allowed without "=", and it means silent=true.
      if (parts[i] == "silent") {
        desc.settings["silent"] = true;
        continue;
      }
      return std::unexpected(
          util::Sprintf("device %q: expected key=value, got %q", text, parts[i]));
    }
    const auto key = parts[i].substr(0, eq);
    // Settings are stored by key, so a key given twice keeps its last value.
    desc.settings[std::string(key)] = ArgValue(key, parts[i].substr(eq + 1));
  }
  return desc;
}

// "addr" and "model" are required, and every other key becomes a setting as it stands, unlike the
// text form, whose values go through ArgValue.
Result<DeviceConfig> DeviceFromJson(const util::Json& j) {
  if (!j.is_object()) return std::unexpected("a device must be an object");
  if (!j.contains("addr") || !j["addr"].is_number_integer())
    return std::unexpected("a device needs an integer \"addr\"");
  if (!j.contains("model") || !j["model"].is_string())
    return std::unexpected("a device needs a \"model\"");
  auto a = ParseAddr(j["addr"].get<long long>());
  if (!a) return std::unexpected(a.error());
  DeviceConfig desc;
  desc.addr = *a;
  desc.model = j["model"].get<std::string>();
  for (const auto& [key, value] : j.items()) {
    if (key == "addr" || key == "model") continue;
    if (key == "params") {
      if (!value.is_object()) return std::unexpected("\"params\" must be an object");
      // Entries of "params" are lifted into the flat settings, so {"params": {"fw": "5.5"}} sets
      // the same thing as "fw": "5.5".
      for (const auto& [pk, pv] : value.items()) desc.settings[pk] = pv;
      continue;
    }
    desc.settings[key] = value;
  }
  return desc;
}

// Stops at the first setting Device::Set refuses and tags the error with the address, e.g. "device
// 12: ...".
Result<std::unique_ptr<Device>> BuildDevice(const DeviceConfig& desc) {
  const Model* model = FindModel(desc.model);
  if (model == nullptr) return std::unexpected(util::Sprintf("unknown model %q", desc.model));
  auto device = std::make_unique<Device>(*model, desc.addr);
  for (const auto& [key, value] : desc.settings.items()) {
    if (auto r = device->Set(key, value); !r) {
      return std::unexpected(util::Sprintf("device %d: %s", desc.addr, r.error()));
    }
  }
  return device;
}

namespace {

// A port of a ring file: {"kind", "addr"[, "peer"]}, or a bare number N for
// "tcp-server" on 127.0.0.1:N (0 picks a free port).
Result<PortConfig> PortFromJson(const util::Json& p) {
  // A bare number is the short form; the range check covers every TCP port number, and 0 is let
  // through.
  if (p.is_number_integer()) {
    const auto n = p.get<long long>();
    if (n < 0 || n > 65535) return std::unexpected(util::Sprintf("port %d is outside 0..65535", n));
    return PortConfig{PortKind::kTcpServer, util::Sprintf("127.0.0.1:%d", n), {}};
  }
  if (!p.is_object() || !p.contains("kind") || !p.contains("addr") || !p["kind"].is_string() ||
      !p["addr"].is_string()) {
    return std::unexpected("each port needs \"kind\" and \"addr\" (or is a port number)");
  }
  auto port = ParsePort(p["kind"].get<std::string>(), p["addr"].get<std::string>());
  if (!port) return std::unexpected(port.error());
  // A "peer" key is accepted for any kind here, and for udp it replaces a peer split out of
  // ",peer=" in the address.
  if (p.contains("peer")) {
    if (!p["peer"].is_string()) return std::unexpected("\"peer\" must be a host");
    port->peer = p["peer"].get<std::string>();
  }
  return port;
}

// The keys one ring may have, in a ring file and in each entry of a rings file.
Result<void> ApplyRingKey(const std::string& key, const util::Json& value, RingConfig& ring) {
  if (key == "ports") {
    // An empty list passes this check; the callers refuse a ring left with no ports.
    if (!value.is_array() || value.size() > 2)
      return std::unexpected("\"ports\" must be a list of one or two");
    // A later "ports" replaces the earlier list, while "devices" below appends, so two ring files
    // loaded in turn merge their devices.
    ring.ports.clear();
    for (const auto& p : value) {
      auto port = PortFromJson(p);
      if (!port) return std::unexpected(port.error());
      ring.ports.push_back(*port);
    }
  } else if (key == "devices") {
    if (!value.is_array()) return std::unexpected("\"devices\" must be a list");
    for (const auto& d : value) {
      // A device is an object, or text as --device takes it.
      auto desc = d.is_string() ? ParseDeviceArg(d.get<std::string>()) : DeviceFromJson(d);
      if (!desc) return std::unexpected(desc.error());
      ring.devices.push_back(*desc);
    }
  } else if (key == "latency") {
    // A value that is not text is parsed as empty text, so only a duration string can succeed.
    auto d = ParseLatency(value.is_string() ? value.get<std::string>() : "");
    if (!d) return std::unexpected(d.error());
    ring.latency = *d;
  } else if (key == "baud") {
    // 0 is allowed and means no pacing.
    if (!value.is_number_integer() || value.get<long long>() < 0)
      return std::unexpected("\"baud\" must be a number");
    ring.baud = value.get<int>();
  } else if (key == "cut") {
    // null clears a cut that an earlier file or key set; a number sets the position.
    if (value.is_null()) {
      ring.cut.reset();
    } else if (value.is_number_integer() && value.get<long long>() >= 0) {
      ring.cut = value.get<std::size_t>();
    } else {
      return std::unexpected("\"cut\" must be a position");
    }
  } else if (key == "web") {
    if (!value.is_string()) return std::unexpected("\"web\" must be host:port");
    ring.web = value.get<std::string>();
  } else if (key != "comment") {
    return std::unexpected(util::Sprintf("unknown ring file key %q", key));
  }
  return {};
}

// Reads the whole file at once. Parse errors from toml++ and from the JSON reader both come back
// prefixed with the path.
Result<util::Json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(util::Sprintf("cannot read %s", path));
  std::stringstream text;
  text << in.rdbuf();
  try {
    if (path.ends_with(".toml")) {
      // toml++ writes JSON; the rest of the reader works on JSON alone.
      std::stringstream json;
      // The TOML is turned into JSON text and parsed again, so JSON and TOML files reach the same
      // checks.
      json << toml::json_formatter{toml::parse(text.str(), path)};
      return util::Json::parse(json.str());
    }
    return util::Json::parse(text.str());
  } catch (const std::exception& e) {
    return std::unexpected(util::Sprintf("%s: %s", path, e.what()));
  }
}

}  // namespace

// "control" belongs to the whole Config, and every other key goes to the first ring, which is made
// when cfg has none. Applying several ring files in turn overrides single values, replaces the
// ports and appends the devices.
Result<void> ApplyRingJson(const util::Json& ring, Config& cfg) {
  if (!ring.is_object()) return std::unexpected("a ring file holds one object");
  if (cfg.rings.empty()) cfg.rings.emplace_back();
  for (const auto& [key, value] : ring.items()) {
    if (key == "control") {
      if (!value.is_string()) return std::unexpected("\"control\" must be host:port");
      cfg.control = value.get<std::string>();
      continue;
    }
    if (auto r = ApplyRingKey(key, value, cfg.rings.front()); !r) return r;
  }
  return {};
}

Result<void> LoadRingFile(const std::string& path, Config& cfg) {
  auto ring = ReadJsonFile(path);
  if (!ring) return std::unexpected(ring.error());
  if (auto r = ApplyRingJson(*ring, cfg); !r)
    return std::unexpected(util::Sprintf("%s: %s", path, r.error()));
  return {};
}

// The top-level keys are checked before any ring is read. Each entry is then read into a fresh
// RingConfig whose default name is its index.
Result<Config> RingsFromJson(const util::Json& file) {
  if (!file.is_object()) return std::unexpected("a rings file holds one object with \"rings\"");
  Config cfg;
  for (const auto& [key, value] : file.items()) {
    if (key == "control") {
      if (!value.is_string()) return std::unexpected("\"control\" must be host:port");
      cfg.control = value.get<std::string>();
    } else if (key != "rings" && key != "comment") {
      return std::unexpected(util::Sprintf("unknown rings file key %q", key));
    }
  }
  if (!file.contains("rings") || !file["rings"].is_array() || file["rings"].empty())
    return std::unexpected("\"rings\" must be a list of one ring or more");
  std::set<std::string> names;
  for (std::size_t i = 0; i < file["rings"].size(); ++i) {
    const auto& entry = file["rings"][i];
    RingConfig ring;
    // The default name can clash with a given one: if ring 0 is named "1" and ring 1 has no name,
    // ring 1 is refused below.
    ring.name = std::to_string(i);
    // Prefixes every error with the entry's index, so a message reads "ring 2: ...".
    auto fail = [&](std::string_view why) {
      return std::unexpected(util::Sprintf("ring %d: %s", i, why));
    };
    if (!entry.is_object()) return fail("a ring is an object");
    for (const auto& [key, value] : entry.items()) {
      if (key == "name") {
        if (!value.is_string() || value.get<std::string>().empty())
          return fail("\"name\" must be a non-empty text");
        ring.name = value.get<std::string>();
      } else if (key == "control") {
        return fail("\"control\" belongs at the top of a rings file: one socket serves every ring");
      } else if (auto r = ApplyRingKey(key, value, ring); !r) {
        return fail(r.error());
      }
    }
    if (ring.ports.empty()) return fail("a ring needs \"ports\", one or two");
    // Refused here rather than when the ring starts, with the others running.
    for (const auto& desc : ring.devices) {
      // The built devices are thrown away; building them only checks each model and setting while
      // loading.
      if (auto d = BuildDevice(desc); !d) return fail(d.error());
    }
    if (!names.insert(ring.name).second)
      return fail(util::Sprintf("the name %q is taken by an earlier ring", ring.name));
    cfg.rings.push_back(std::move(ring));
  }
  return cfg;
}

Result<Config> LoadRingsFile(const std::string& path) {
  auto file = ReadJsonFile(path);
  if (!file) return std::unexpected(file.error());
  auto cfg = RingsFromJson(*file);
  if (!cfg) return std::unexpected(util::Sprintf("%s: %s", path, cfg.error()));
  return cfg;
}

// A flag takes its value either as "--flag=value" or as the next argument. --help and --verbose
// take none. Every other flag's value is checked and stored aside, except --ring, which loads its
// file into the first ring at once.
Result<Config> ParseCommandLine(const std::vector<std::string>& args) {
  Config cfg;
  cfg.rings.emplace_back();
  std::optional<std::string> rings_file;
  std::optional<std::string> ring_flag;  // the first flag that describes one ring
  std::optional<std::string> web;
  std::vector<PortConfig> cli_ports;
  std::vector<DeviceConfig> cli_devices;
  std::optional<util::Duration> latency;
  std::optional<int> baud;
  std::optional<std::size_t> cut;
  std::optional<std::string> control;
  std::optional<std::size_t> udp_chunk;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    // Only "--" flags are split at '=', so "--latency=20ms" yields "20ms", and "-h=x" stays one
    // unknown flag.
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // With no '=', this consumes the next argument and advances i, so the value is not read again
    // as a flag.
    auto need = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return std::unexpected(util::Sprintf("%s needs a value", flag));
      return args[++i];
    };
    if (flag == "--help" || flag == "-h") {
      cfg.help = true;
      continue;
    }
    if (flag == "--verbose" || flag == "-v") {
      cfg.verbose = true;
      continue;
    }
    auto v = need();
    if (!v) return std::unexpected(v.error());
    // Records the first flag that sets up a single ring, --ring included, so that mixing such
    // flags with --rings can be refused after the loop.
    if (flag != "--rings" && flag != "--control" && !ring_flag) ring_flag = flag;
    if (flag == "--tcp-server" || flag == "--tcp-client" || flag == "--udp" || flag == "--serial") {
      auto p = ParsePort(flag.substr(2), *v);
      if (!p) return std::unexpected(p.error());
      cli_ports.push_back(*p);
    } else if (flag == "--device") {
      auto d = ParseDeviceArg(*v);
      if (!d) return std::unexpected(d.error());
      cli_devices.push_back(*d);
    } else if (flag == "--ring") {
      if (auto r = LoadRingFile(*v, cfg); !r) return std::unexpected(r.error());
    } else if (flag == "--rings") {
      rings_file = *v;
    } else if (flag == "--latency") {
      auto d = ParseLatency(*v);
      if (!d) return std::unexpected(d.error());
      latency = *d;
    } else if (flag == "--baud") {
      auto n = ParseInt(*v);
      // The rate is capped at 10'000'000 bit/s before the cast to int.
      if (!n || *n < 0 || *n > 10'000'000) return std::unexpected("--baud needs a rate in bit/s");
      baud = static_cast<int>(*n);
    } else if (flag == "--cut") {
      auto n = ParseInt(*v);
      if (!n || *n < 0) return std::unexpected("--cut needs a position");
      cut = static_cast<std::size_t>(*n);
    } else if (flag == "--control") {
      control = *v;
    } else if (flag == "--web") {
      web = *v;
    } else if (flag == "--udp-chunk") {
      auto n = ParseInt(*v);
      // 65507 is the largest UDP payload over IPv4.
      if (!n || *n < 0 || *n > 65507)
        return std::unexpected("--udp-chunk needs a byte count (0: whole replies)");
      udp_chunk = static_cast<std::size_t>(*n);
    } else {
      return std::unexpected(util::Sprintf("unknown flag %s (see --help)", flag));
    }
  }
  // With --rings, the single ring built from flags is discarded, and only verbose, help and
  // --control are carried over to the file's Config.
  if (rings_file) {
    if (ring_flag) {
      return std::unexpected(util::Sprintf(
          "%s describes one ring: with --rings every ring comes from the file", *ring_flag));
    }
    auto many = LoadRingsFile(*rings_file);
    if (!many) return std::unexpected(many.error());
    many->verbose = cfg.verbose;
    many->help = cfg.help;
    if (control) many->control = *control;
    return many;
  }
  RingConfig& ring = cfg.rings.front();
  ring.name = "0";
  // Ports on the command line replace the ring file's ports only when at least one was given;
  // devices are added after the file's.
  if (!cli_ports.empty()) ring.ports = cli_ports;
  ring.devices.insert(ring.devices.end(), cli_devices.begin(), cli_devices.end());
  if (latency) ring.latency = *latency;
  if (baud) ring.baud = *baud;
  if (cut) ring.cut = cut;
  if (web) ring.web = *web;
  if (control) cfg.control = *control;
  if (udp_chunk) {
    // The chunk size goes on every port of the ring, whatever its kind.
    for (auto& p : ring.ports) p.datagram_limit = *udp_chunk;
  }
  // Returns before the port checks, so "--help" alone succeeds.
  if (cfg.help) return cfg;
  if (ring.ports.empty())
    return std::unexpected("no port given: use --tcp-server, --tcp-client, --udp or --serial");
  // Reachable from the command line, e.g. three --tcp-server flags; a ring file allows at most
  // two.
  if (ring.ports.size() > 2) return std::unexpected("a converter has at most two ports");
  return cfg;
}

}  // namespace velmor::sim
