#include "velmorsim/config.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "util/format.h"

namespace velmor::sim {
namespace {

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

Result<std::uint8_t> ParseAddr(long long v) {
  if (v < 0 || v > 255) return std::unexpected(util::Sprintf("address %d is outside 0..255", v));
  return static_cast<std::uint8_t>(v);
}

// One "key=value" of a device desc as the JSON that Device::Set takes:
// numbers stay numbers, "a/b/c" becomes a list, anything else stays text.
util::Json ArgValue(std::string_view key, std::string_view text) {
  if (key == "fw" || key == "latency") return std::string(text);
  if (text.find('/') != std::string_view::npos) {
    util::Json list = util::Json::array();
    std::size_t start = 0;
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
  if (auto v = ParseInt(text)) return key == "status" ? util::Json::array({*v}) : util::Json(*v);
  if (text == "true" || text == "false") return text == "true";
  return std::string(text);
}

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
      p.peer = std::string(value.substr(comma + 6));
    }
  } else if (kind == "serial") {
    p.kind = PortKind::kSerial;
  } else {
    return std::unexpected(util::Sprintf("unknown port kind %q", kind));
  }
  if (p.addr.empty()) return std::unexpected(util::Sprintf("%s needs an address", kind));
  return p;
}

Result<util::Duration> ParseLatency(std::string_view text) {
  auto d = util::ParseDuration(text);
  if (!d || d->count() < 0) return std::unexpected(util::Sprintf("bad duration %q", text));
  return *d;
}

}  // namespace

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
      if (parts[i] == "silent") {
        desc.settings["silent"] = true;
        continue;
      }
      return std::unexpected(
          util::Sprintf("device %q: expected key=value, got %q", text, parts[i]));
    }
    const auto key = parts[i].substr(0, eq);
    desc.settings[std::string(key)] = ArgValue(key, parts[i].substr(eq + 1));
  }
  return desc;
}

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
      for (const auto& [pk, pv] : value.items()) desc.settings[pk] = pv;
      continue;
    }
    desc.settings[key] = value;
  }
  return desc;
}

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

Result<void> ApplyRingJson(const util::Json& ring, Config& cfg) {
  if (!ring.is_object()) return std::unexpected("a ring file holds one object");
  for (const auto& [key, value] : ring.items()) {
    if (key == "ports") {
      if (!value.is_array() || value.size() > 2)
        return std::unexpected("\"ports\" must be a list of one or two");
      cfg.ports.clear();
      for (const auto& p : value) {
        if (!p.is_object() || !p.contains("kind") || !p.contains("addr")) {
          return std::unexpected("each port needs \"kind\" and \"addr\"");
        }
        auto port = ParsePort(p["kind"].get<std::string>(), p["addr"].get<std::string>());
        if (!port) return std::unexpected(port.error());
        if (p.contains("peer")) port->peer = p["peer"].get<std::string>();
        cfg.ports.push_back(*port);
      }
    } else if (key == "devices") {
      if (!value.is_array()) return std::unexpected("\"devices\" must be a list");
      for (const auto& d : value) {
        auto desc = DeviceFromJson(d);
        if (!desc) return std::unexpected(desc.error());
        cfg.devices.push_back(*desc);
      }
    } else if (key == "latency") {
      auto d = ParseLatency(value.is_string() ? value.get<std::string>() : "");
      if (!d) return std::unexpected(d.error());
      cfg.latency = *d;
    } else if (key == "baud") {
      if (!value.is_number_integer() || value.get<long long>() < 0)
        return std::unexpected("\"baud\" must be a number");
      cfg.baud = value.get<int>();
    } else if (key == "cut") {
      if (value.is_null()) {
        cfg.cut.reset();
      } else if (value.is_number_integer() && value.get<long long>() >= 0) {
        cfg.cut = value.get<std::size_t>();
      } else {
        return std::unexpected("\"cut\" must be a position");
      }
    } else if (key == "control") {
      if (!value.is_string()) return std::unexpected("\"control\" must be host:port");
      cfg.control = value.get<std::string>();
    } else if (key == "web") {
      if (!value.is_string()) return std::unexpected("\"web\" must be host:port");
      cfg.web = value.get<std::string>();
    } else if (key == "comment") {
      continue;
    } else {
      return std::unexpected(util::Sprintf("unknown ring file key %q", key));
    }
  }
  return {};
}

Result<void> LoadRingFile(const std::string& path, Config& cfg) {
  std::ifstream in(path);
  if (!in) return std::unexpected(util::Sprintf("cannot read %s", path));
  std::stringstream text;
  text << in.rdbuf();
  util::Json ring;
  try {
    if (path.ends_with(".toml")) {
      // toml++ writes JSON; the rest of the reader works on JSON alone.
      std::stringstream json;
      json << toml::json_formatter{toml::parse(text.str(), path)};
      ring = util::Json::parse(json.str());
    } else {
      ring = util::Json::parse(text.str());
    }
  } catch (const std::exception& e) {
    return std::unexpected(util::Sprintf("%s: %s", path, e.what()));
  }
  if (auto r = ApplyRingJson(ring, cfg); !r)
    return std::unexpected(util::Sprintf("%s: %s", path, r.error()));
  return {};
}

Result<Config> ParseCommandLine(const std::vector<std::string>& args) {
  Config cfg;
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
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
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
    } else if (flag == "--latency") {
      auto d = ParseLatency(*v);
      if (!d) return std::unexpected(d.error());
      latency = *d;
    } else if (flag == "--baud") {
      auto n = ParseInt(*v);
      if (!n || *n < 0 || *n > 10'000'000) return std::unexpected("--baud needs a rate in bit/s");
      baud = static_cast<int>(*n);
    } else if (flag == "--cut") {
      auto n = ParseInt(*v);
      if (!n || *n < 0) return std::unexpected("--cut needs a position");
      cut = static_cast<std::size_t>(*n);
    } else if (flag == "--control") {
      control = *v;
    } else if (flag == "--web") {
      cfg.web = *v;
    } else if (flag == "--udp-chunk") {
      auto n = ParseInt(*v);
      if (!n || *n < 0 || *n > 65507)
        return std::unexpected("--udp-chunk needs a byte count (0: whole replies)");
      udp_chunk = static_cast<std::size_t>(*n);
    } else {
      return std::unexpected(util::Sprintf("unknown flag %s (see --help)", flag));
    }
  }
  if (!cli_ports.empty()) cfg.ports = cli_ports;
  cfg.devices.insert(cfg.devices.end(), cli_devices.begin(), cli_devices.end());
  if (latency) cfg.latency = *latency;
  if (baud) cfg.baud = *baud;
  if (cut) cfg.cut = cut;
  if (control) cfg.control = *control;
  if (udp_chunk) cfg.udp_datagram_limit = *udp_chunk;
  for (auto& p : cfg.ports) p.datagram_limit = cfg.udp_datagram_limit;
  if (cfg.help) return cfg;
  if (cfg.ports.empty())
    return std::unexpected("no port given: use --tcp-server, --tcp-client, --udp or --serial");
  if (cfg.ports.size() > 2) return std::unexpected("a converter has at most two ports");
  return cfg;
}

}  // namespace velmor::sim
