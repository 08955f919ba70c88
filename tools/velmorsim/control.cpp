/*
 * Serves the simulator's control socket, where loopback TCP clients send one JSON request per line
 * and get one JSON answer per line. RunControl picks a ring by its "ring" name or index, or the
 * first ring by default, and hands "cmd" to RunOnRing. Its commands read or change devices through
 * Ring::WithDevice, or change the ring, the line or a port. Every answer is an object with "ok"
 * plus extra fields or an "error". LoopControlServer runs on the EventLoop: the listener's watch
 * accepts clients, and each client's watch reads, buffers partial lines and queues answers, asking
 * for EPOLLOUT only while answers wait.
 */
#include "velmorsim/control.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "util/format.h"
#include "velmorsim/config.h"
#include "velmorsim/converter.h"
#include "velmorsim/simulator.h"
#include "velmorsim/socket_util.h"

namespace velmor::sim {
namespace {

// Connections accepted past this count are not kept.
constexpr std::size_t kMaxClients = 16;
// A partial line longer than this, still without a newline, drops the client.
constexpr std::size_t kMaxLine = 64 * 1024;
// Answers a client has not read yet; past this it is dropped.
constexpr std::size_t kMaxOut = 1024 * 1024;

// The extra keys go next to "ok": true, so Ok({{"device", d}}) answers {"ok": true, "device": d}.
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

// The range is checked before get<std::uint8_t>, so 256 is refused rather than wrapped.
Result<std::uint8_t> AddrOf(const util::Json& req) {
  if (!req.contains("addr") || !req["addr"].is_number_integer() ||
      req["addr"].get<long long>() < 0 || req["addr"].get<long long>() > 255) {
    return std::unexpected("\"addr\" must be an address 0..255");
  }
  return req["addr"].get<std::uint8_t>();
}

// Applies one Device::Set to the device at the request's address.
util::Json SetOnDevice(Converter& conv, const util::Json& req, const std::string& name,
                       const util::Json& value) {
  // Errors from WithDevice and from Set both become the answer's error. On success the answer
  // carries the device's JSON after the change.
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  auto r = conv.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    if (auto s = d.Set(name, value); !s) return std::unexpected(s.error());
    return d.ToJson();
  });
  if (!r) return Fail(r.error());
  return Ok({{"device", *r}});
}

// Two forms: "values" replaces the whole status list through Set, while "port" and "value" change
// one byte.
util::Json SetStatus(Converter& conv, const util::Json& req) {
  if (req.contains("values")) return SetOnDevice(conv, req, "status", req["values"]);
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  if (!req.contains("port") || !req["port"].is_number_integer() || !req.contains("value") ||
      !req["value"].is_number_integer()) {
    return Fail("status needs \"values\" (a list) or \"port\" and \"value\"");
  }
  const auto port = req["port"].get<long long>();
  const auto value = req["value"].get<long long>();
  if (value < 0 || value > 255) return Fail("\"value\" must be a byte");
  auto r = conv.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    // The port is checked inside the callback because the number of status entries belongs to the
    // device; with 8 entries, port 8 answers "the device has ports 0..7".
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
util::Json ChangeModel(Converter& conv, const util::Json& req) {
  auto addr = AddrOf(req);
  if (!addr) return Fail(addr.error());
  const Model* model = req.contains("model") && req["model"].is_string()
                           ? FindModel(req["model"].get<std::string>())
                           : nullptr;
  if (model == nullptr) return Fail("model needs \"model\", one of the model names");
  auto r = conv.ring().WithDevice(*addr, [&](Device& d) -> Result<util::Json> {
    // The new Device keeps only the address, so settings made on the old one are gone.
    d = Device(*model, d.addr);
    return d.ToJson();
  });
  if (!r) return Fail(r.error());
  return Ok({{"device", *r}});
}

util::Json AddDevice(Converter& conv, const util::Json& req) {
  if (!req.contains("device")) return Fail("add needs \"device\"");
  const auto& d = req["device"];
  // Takes the same two forms as a ring file's devices, and the device is built before "position"
  // is looked at, so a bad model is reported first.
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
  // With no "position", where the device goes is left to Ring::Add.
  if (auto r = conv.ring().Add(std::move(*device), position); !r) return Fail(r.error());
  return Ok();
}

// The ring a request names, by name or index; the first without "ring".
Result<Converter*> RingOf(Simulator& sim, const util::Json& req) {
  // Integers and names both go through FindRing, and the error echoes the value as sent, e.g. "no
  // ring 3" or "no ring \"east\"".
  if (!req.contains("ring")) return &sim.converter(0);
  const auto& ring = req["ring"];
  Converter* found = nullptr;
  if (ring.is_number_integer()) {
    found = sim.FindRing(ring.get<long long>());
  } else if (ring.is_string()) {
    found = sim.FindRing(ring.get<std::string>());
  } else {
    return std::unexpected("\"ring\" must be a ring's name or index");
  }
  if (found == nullptr) return std::unexpected(util::Sprintf("no ring %s", util::Dump(ring)));
  return found;
}

// One ring's commands.
util::Json RunOnRing(Converter& conv, const std::string& cmd, const util::Json& req) {
  if (cmd == "list") {
    // The ring's own description, with the converter's name and port addresses and connection
    // state added.
    util::Json ring = conv.ring().Describe();
    ring["name"] = conv.name();
    ring["port_addresses"] = conv.Ports();
    ring["port_connected"] = conv.Connected();
    return Ok(ring);
  }
  if (cmd == "device") {
    auto addr = AddrOf(req);
    if (!addr) return Fail(addr.error());
    auto r =
        conv.ring().WithDevice(*addr, [](Device& d) -> Result<util::Json> { return d.ToJson(); });
    return r ? Ok({{"device", *r}}) : Fail(r.error());
  }
  if (cmd == "set") {
    if (!req.contains("name") || !req["name"].is_string() || !req.contains("value")) {
      return Fail("set needs \"name\" and \"value\"");
    }
    return SetOnDevice(conv, req, req["name"].get<std::string>(), req["value"]);
  }
  if (cmd == "status") return SetStatus(conv, req);
  if (cmd == "add") return AddDevice(conv, req);
  if (cmd == "model") return ChangeModel(conv, req);
  if (cmd == "remove") {
    auto addr = AddrOf(req);
    if (!addr) return Fail(addr.error());
    auto r = conv.ring().Remove(*addr);
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "cut") {
    if (!req.contains("after") || !req["after"].is_number_integer() ||
        req["after"].get<long long>() < 0) {
      return Fail("cut needs \"after\", a position 0..N");
    }
    auto r = conv.ring().Cut(req["after"].get<std::size_t>());
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "repair") {
    conv.ring().Repair();
    return Ok();
  }
  // "silence" defaults "on" to true, and "fail" defaults "count" to 1.
  if (cmd == "silence") return SetOnDevice(conv, req, "silent", req.value("on", util::Json(true)));
  if (cmd == "fail") return SetOnDevice(conv, req, "fail", req.value("count", util::Json(1)));
  if (cmd == "latency") {
    if (!req.contains("value") || !req["value"].is_string())
      return Fail("latency needs \"value\", such as \"20ms\"");
    // With "addr" the latency is one device's setting; without it, the whole ring's.
    if (req.contains("addr")) return SetOnDevice(conv, req, "latency", req["value"]);
    auto d = util::ParseDuration(req["value"].get<std::string>());
    if (!d || d->count() < 0) return Fail("bad duration");
    conv.ring().SetLatency(*d);
    return Ok();
  }
  if (cmd == "drop") {
    if (!req.contains("port") || !req["port"].is_number_integer())
      return Fail("drop needs \"port\"");
    auto r = conv.Drop(req["port"].get<int>());
    return r ? Ok() : Fail(r.error());
  }
  if (cmd == "power") {
    // A missing "on" means power on, and anything not boolean is refused.
    const util::Json on = req.value("on", util::Json(true));
    if (!on.is_boolean()) return Fail("power needs \"on\", true or false");
    auto r = conv.Power(on.get<bool>());
    return r ? Ok() : Fail(r.error());
  }
  return Fail(util::Sprintf("unknown command %q", cmd));
}

}  // namespace

// "rings" is the one command not tied to a ring; each entry carries its index, which "ring" in
// later requests accepts.
util::Json RunControl(Simulator& sim, const util::Json& req) {
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    return Fail("expected an object with \"cmd\"");
  }
  const auto cmd = req["cmd"].get<std::string>();
  if (cmd == "rings") {
    util::Json rings = util::Json::array();
    for (std::size_t i = 0; i < sim.rings(); ++i) {
      util::Json r = sim.converter(i).ReadyJson();
      r["index"] = i;
      rings.push_back(std::move(r));
    }
    return Ok({{"rings", std::move(rings)}});
  }
  auto ring = RingOf(sim, req);
  if (!ring) return Fail(ring.error());
  return RunOnRing(**ring, cmd, req);
}

namespace {

class LoopControlServer final : public ControlServer {
 public:
  LoopControlServer(EventLoop& loop, UniqueFd listener, Handler handler)
      : loop_(loop), listener_(std::move(listener)), handler_(std::move(handler)) {}
  // Stop removes every watch, so the loop keeps no callback into a destroyed server.
  ~LoopControlServer() override { Stop(); }

  // Kept apart from the constructor because it can fail and its callback captures this, which
  // Start only calls once the object sits at its final heap address.
  Result<void> Listen() {
    auto id = loop_.Watch(listener_.get(), EPOLLIN, [this](std::uint32_t) { Accept(); });
    if (!id) return std::unexpected(id.error());
    watch_ = *id;
    return {};
  }

  std::string Address() const override { return FormatAddr(LocalAddr(listener_.get())); }

  // Clients go first, then the listener's watch, which is reset to 0 afterwards.
  void Stop() override {
    while (!clients_.empty()) Close(clients_.begin()->first);
    loop_.Unwatch(watch_);
    watch_ = 0;
  }

 private:
  struct Client {
    UniqueFd fd;
    EventLoop::WatchId watch = 0;
    // pending holds bytes after the last newline; out holds answers not yet sent.
    std::string pending, out;
  };

  void Accept() {
    // One connection per readiness event; the socket is non-blocking, so reads and sends never
    // stall the loop.
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd || clients_.size() >= kMaxClients) return;
    const int raw = fd.get();
    // Clients are keyed by the raw descriptor, which the callback captures, so Ready finds its
    // Client while the connection stays open.
    auto id = loop_.Watch(raw, EPOLLIN, [this, raw](std::uint32_t events) { Ready(raw, events); });
    if (!id) return;
    clients_[raw] = Client{std::move(fd), *id, {}, {}};
  }

  void Ready(int raw, std::uint32_t events) {
    Client& c = clients_.at(raw);
    // Sending comes before reading, and either failure closes the client; Ready returns at once,
    // since c is gone after Close.
    if ((events & EPOLLOUT) && !Flush(c)) return Close(raw);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !Read(c)) return Close(raw);
  }

  // Reads what a client sent and answers every complete line; false when
  // the client is gone or misbehaves.
  bool Read(Client& c) {
    char buf[4096];
    const auto n = ::read(c.fd.get(), buf, sizeof buf);
    // EAGAIN is a wakeup with nothing to read, while a read of 0 means the client closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = c.pending.find('\n')) != std::string::npos) {
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      // Lines ending in CRLF are accepted, and lines of only spaces or tabs get no answer.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) c.out += Answer(line);
    }
    // Checked after the complete lines are answered, so only the unfinished line counts against
    // kMaxLine.
    if (c.pending.size() > kMaxLine || c.out.size() > kMaxOut) return false;
    return Flush(c);
  }

  std::string Answer(std::string_view line) {
    util::Json answer;
    try {
      // A parse error or any std::exception from the handler becomes a failure answer, and the
      // client stays connected.
      answer = handler_(util::Json::parse(line));
    } catch (const std::exception& e) {
      answer = Fail(util::Sprintf("bad JSON: %s", e.what()));
    }
    return util::Dump(answer) + "\n";
  }

  // Sends what the socket takes; the rest waits for it to become writable.
  bool Flush(Client& c) {
    while (!c.out.empty()) {
      // A partial send removes only the bytes sent; EAGAIN leaves the rest for the next EPOLLOUT.
      const auto n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    // EPOLLOUT is asked for only while output waits; a writable socket would otherwise wake the
    // loop again and again.
    loop_.Modify(c.watch, c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
    return true;
  }

  void Close(int raw) {
    const auto it = clients_.find(raw);
    if (it == clients_.end()) return;
    // Unwatched before the erase, which destroys the Client and its descriptor holder.
    loop_.Unwatch(it->second.watch);
    clients_.erase(it);
  }

  EventLoop& loop_;
  UniqueFd listener_;
  Handler handler_;
  EventLoop::WatchId watch_ = 0;
  std::map<int, Client> clients_;  // by descriptor
};

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Start(EventLoop& loop,
                                                            const std::string& addr,
                                                            Handler handler) {
  auto a = ResolveV4(addr);
  if (!a) return std::unexpected(a.error());
  // Control changes the ring at will: it is for this machine only.
  if ((ntohl(a->sin_addr.s_addr) >> 24) != 127)
    return std::unexpected("the control socket must be on a loopback address");
  // Listens with a backlog of 8 pending connections.
  auto fd = ListenTcp(*a, 8);
  if (!fd) return std::unexpected(fd.error());
  auto server = std::make_unique<LoopControlServer>(loop, std::move(*fd), std::move(handler));
  if (auto r = server->Listen(); !r) return std::unexpected(r.error());
  return server;
}

}  // namespace velmor::sim
