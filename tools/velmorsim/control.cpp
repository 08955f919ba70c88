#include "velmorsim/control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "util/format.h"
#include "velmorsim/config.h"
#include "velmorsim/simulator.h"
#include "velmorsim/socket_util.h"

namespace velmor::sim {
namespace {

constexpr std::size_t kMaxClients = 16;
constexpr std::size_t kMaxLine = 64 * 1024;

util::Json Ok(util::Json extra = util::Json::object()) {
  util::Json j = util::Json::object();
  j["ok"] = true;
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

util::Json Fail(std::string_view error) {
  util::Json j = util::Json::object();
  j["ok"] = false;
  j["error"] = std::string(error);
  return j;
}

Result<std::uint8_t> AddrOf(const util::Json& req) {
  if (!req.contains("addr") || !req["addr"].is_number_integer() ||
      req["addr"].get<long long>() < 0 || req["addr"].get<long long>() > 255) {
    return std::unexpected("\"addr\" must be an address 0..255");
  }
  return req["addr"].get<std::uint8_t>();
}

// Applies one Device::Set to the device at the request's address.
util::Json SetOnDevice(Simulator& sim, const util::Json& req, const std::string& name,
                       const util::Json& value) {
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  auto r = sim.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    if (auto s = d.Set(name, value); !s) return std::unexpected(s.error());
    return d.ToJson();
  });
  if (!r) return Fail(r.error());
  return Ok({{"device", *r}});
}

util::Json SetStatus(Simulator& sim, const util::Json& req) {
  if (req.contains("values")) return SetOnDevice(sim, req, "status", req["values"]);
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  if (!req.contains("port") || !req["port"].is_number_integer() || !req.contains("value") ||
      !req["value"].is_number_integer()) {
    return Fail("status needs \"values\" (a list) or \"port\" and \"value\"");
  }
  const auto port = req["port"].get<long long>();
  const auto value = req["value"].get<long long>();
  if (value < 0 || value > 255) return Fail("\"value\" must be a byte");
  auto r = sim.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    if (port < 0 || port >= static_cast<long long>(d.status.size())) {
      return std::unexpected(util::Sprintf("the device has ports 0..%d", d.status.size() - 1));
    }
    d.status[static_cast<std::size_t>(port)] = static_cast<std::uint8_t>(value);
    return d.ToJson();
  });
  if (!r) return Fail(r.error());
  return Ok({{"device", *r}});
}

// Puts a fresh device of another model at the address, as when a detector
// is swapped for one of another model.
util::Json ChangeModel(Simulator& sim, const util::Json& req) {
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  const Model* model = req.contains("model") && req["model"].is_string()
                           ? FindModel(req["model"].get<std::string>())
                           : nullptr;
  if (model == nullptr) return Fail("model needs \"model\", one of the model names");
  auto r = sim.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    d = Device(*model, d.addr);
    return d.ToJson();
  });
  if (!r) return Fail(r.error());
  return Ok({{"device", *r}});
}

util::Json AddDevice(Simulator& sim, const util::Json& req) {
  if (!req.contains("device")) return Fail("add needs \"device\"");
  const auto& d = req["device"];
  auto desc = d.is_string() ? ParseDeviceArg(d.get<std::string>()) : DeviceFromJson(d);
  if (!desc) return Fail(desc.error());
  auto device = BuildDevice(*desc);
  if (!device) return Fail(device.error());
  std::optional<std::size_t> position;
  if (req.contains("position")) {
    if (!req["position"].is_number_integer() || req["position"].get<long long>() < 1) {
      return Fail("\"position\" must be 1 or more");
    }
    position = req["position"].get<std::size_t>();
  }
  if (auto r = sim.ring().Add(std::move(*device), position); !r) return Fail(r.error());
  return Ok();
}

}  // namespace

util::Json RunControl(Simulator& sim, const util::Json& req) {
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    return Fail("expected an object with \"cmd\"");
  }
  const auto cmd = req["cmd"].get<std::string>();
  if (cmd == "list") {
    util::Json ring = sim.ring().Describe();
    ring["port_addresses"] = sim.Ports();
    ring["port_connected"] = sim.Connected();
    return Ok(ring);
  }
  if (cmd == "device") {
    auto addr = AddrOf(req);
    if (!addr) return Fail(addr.error());
    auto r =
        sim.ring().WithDevice(*addr, [](Device& d) -> Result<util::Json> { return d.ToJson(); });
    return r ? Ok({{"device", *r}}) : Fail(r.error());
  }
  if (cmd == "set") {
    if (!req.contains("name") || !req["name"].is_string() || !req.contains("value")) {
      return Fail("set needs \"name\" and \"value\"");
    }
    return SetOnDevice(sim, req, req["name"].get<std::string>(), req["value"]);
  }
  if (cmd == "status") return SetStatus(sim, req);
  if (cmd == "add") return AddDevice(sim, req);
  if (cmd == "model") return ChangeModel(sim, req);
  if (cmd == "remove") {
    auto addr = AddrOf(req);
    if (!addr) return Fail(addr.error());
    auto r = sim.ring().Remove(*addr);
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "cut") {
    if (!req.contains("after") || !req["after"].is_number_integer() ||
        req["after"].get<long long>() < 0) {
      return Fail("cut needs \"after\", a position 0..N");
    }
    auto r = sim.ring().Cut(req["after"].get<std::size_t>());
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "repair") {
    sim.ring().Repair();
    return Ok();
  }
  if (cmd == "silence") return SetOnDevice(sim, req, "silent", req.value("on", util::Json(true)));
  if (cmd == "fail") return SetOnDevice(sim, req, "fail", req.value("count", util::Json(1)));
  if (cmd == "latency") {
    if (!req.contains("value") || !req["value"].is_string())
      return Fail("latency needs \"value\", such as \"20ms\"");
    if (req.contains("addr")) return SetOnDevice(sim, req, "latency", req["value"]);
    auto d = util::ParseDuration(req["value"].get<std::string>());
    if (!d || d->count() < 0) return Fail("bad duration");
    sim.ring().SetLatency(*d);
    return Ok();
  }
  if (cmd == "drop") {
    if (!req.contains("port") || !req["port"].is_number_integer())
      return Fail("drop needs \"port\"");
    auto r = sim.Drop(req["port"].get<int>());
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "power") {
    const util::Json on = req.value("on", util::Json(true));
    if (!on.is_boolean()) return Fail("power needs \"on\", true or false");
    auto r = sim.Power(on.get<bool>());
    return r ? Ok() : Fail(r.error());
  }
  return Fail(util::Sprintf("unknown command %q", cmd));
}

namespace {

class PollControlServer final : public ControlServer {
 public:
  PollControlServer(UniqueFd listener, Handler handler)
      : listener_(std::move(listener)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~PollControlServer() override { Stop(); }

  std::string Address() const override { return FormatAddr(LocalAddr(listener_.get())); }

  void Stop() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    waker_.Wake();
    thread_.join();
  }

 private:
  struct Client {
    UniqueFd fd;
    std::string pending;
  };

  void Serve(Client& c, std::string_view line) {
    util::Json answer;
    try {
      answer = handler_(util::Json::parse(line));
    } catch (const std::exception& e) {
      answer = Fail(util::Sprintf("bad JSON: %s", e.what()));
    }
    const std::string out = util::Dump(answer) + "\n";
    std::string_view rest(out);
    while (!rest.empty()) {
      pollfd p{c.fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      const auto n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads what a client sent and answers every complete line; false when
  // the client is gone.
  bool Read(Client& c) {
    char buf[4096];
    const auto n = ::read(c.fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = c.pending.find('\n')) != std::string::npos) {
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) Serve(c, line);
    }
    return c.pending.size() <= kMaxLine;
  }

  void Loop() {
    std::vector<Client> clients;
    while (!stop_) {
      std::vector<pollfd> fds = {{waker_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (fds[i + 2].revents && !Read(clients[i]))
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents & POLLIN) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd && clients.size() < kMaxClients) clients.push_back({std::move(fd), {}});
      }
    }
  }

  UniqueFd listener_;
  Handler handler_;
  Waker waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& addr,
                                                            Handler handler) {
  auto a = ResolveV4(addr);
  if (!a) return std::unexpected(a.error());
  // Control changes the ring at will: it is for this machine only.
  if ((ntohl(a->sin_addr.s_addr) >> 24) != 127)
    return std::unexpected("the control socket must be on a loopback address");
  auto fd = ListenTcp(*a, 8);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<ControlServer>(new PollControlServer(std::move(*fd), std::move(handler)));
}

}  // namespace velmor::sim
