/*
 * Builds one simulated converter from its ring configuration and wires it together. Bytes arriving
 * on a port's transport are split into pieces, passed to the ring, and the ring's replies are
 * queued on the paced line of the port the ring names, which logs them and writes them to that
 * port's transport. Start creates the ring, its devices and any cut first, then a transport and a
 * line per port, then starts the transports, then the optional web page. Stop shuts down the web
 * page, then the lines, then the transports.
 */
#include "velmorsim/converter.h"

#include <cstdio>

#include "util/format.h"

namespace velmor::sim {

// The ring is sized by the port count, so ring port indices line up with the indices of
// transports_, lines_ and splitters_.
Converter::Converter(EventLoop& loop, const RingConfig& cfg, bool verbose, bool tag)
    : loop_(loop),
      name_(cfg.name),
      verbose_(verbose),
      tag_(tag),
      ring_(std::make_unique<Ring>(static_cast<int>(cfg.ports.size()))) {}

Result<std::unique_ptr<Converter>> Converter::Start(EventLoop& loop, const RingConfig& cfg,
                                                    bool verbose, bool tag) {
  // Zero or more than two ports are refused before anything is built; an error further down
  // returns early and drops c, whose destructor runs Stop on whatever was already created.
  if (cfg.ports.empty() || cfg.ports.size() > 2)
    return std::unexpected("a converter has one or two ports");
  std::unique_ptr<Converter> c(new Converter(loop, cfg, verbose, tag));
  c->ring_->SetLatency(cfg.latency);
  for (const auto& desc : cfg.devices) {
    auto device = BuildDevice(desc);
    if (!device) return std::unexpected(device.error());
    // A device description or ring addition that fails aborts the whole start with that error.
    if (auto r = c->ring_->Add(std::move(*device)); !r) return std::unexpected(r.error());
  }
  // The cut is applied only after every device has been added to the ring.
  if (cfg.cut) {
    if (auto r = c->ring_->Cut(*cfg.cut); !r) return std::unexpected(r.error());
  }
  c->splitters_.resize(cfg.ports.size());
  // One UdpPeer is handed to the transport of every port, so they all share it.
  auto udp_peer = std::make_shared<UdpPeer>();
  for (std::size_t i = 0; i < cfg.ports.size(); ++i) {
    c->kinds_.push_back(cfg.ports[i].kind);
    c->transports_.push_back(MakeTransport(loop, cfg.ports[i], udp_peer));
    Transport* t = c->transports_.back().get();
    Converter* self = c.get();
    const int port = static_cast<int>(i);
    // Each port's line paces outgoing bytes at cfg.baud and, when it emits them, logs them with
    // "->" and writes them to the transport of the same index.
    c->lines_.push_back(std::make_unique<Line>(
        loop,
        [self, t, port](std::string_view bytes) {
          self->Log(port, "->", bytes);
          t->Write(bytes);
        },
        cfg.baud));
  }
  // Transports start only after every line exists, because received bytes can produce replies
  // posted to any port's line.
  for (std::size_t i = 0; i < cfg.ports.size(); ++i) {
    Converter* self = c.get();
    const int port = static_cast<int>(i);
    // The second callback resets that port's splitter, so its state does not carry over to later
    // input on that port.
    auto r = c->transports_[i]->Start([self, port](std::string_view b) { self->OnBytes(port, b); },
                                      [self, port] { self->splitters_[port].Reset(); });
    if (!r)
      return std::unexpected(util::Sprintf("port %d (%s %s): %s", i, KindName(cfg.ports[i].kind),
                                           cfg.ports[i].addr, r.error()));
  }
  if (!cfg.web.empty()) {
    auto web = WebPage::Start(loop, cfg.web);
    if (!web) return std::unexpected(util::Sprintf("web %s: %s", cfg.web, web.error()));
    c->web_ = std::move(*web);
  }
  return c;
}

Converter::~Converter() { Stop(); }

void Converter::Stop() {
  // Output first, so no line writes to a port being closed.
  if (web_) web_->Stop();
  for (auto& l : lines_) l->Close();
  for (auto& t : transports_) t->Stop();
}

void Converter::Log(int port, std::string_view arrow, std::string_view bytes) const {
  if (!verbose_) return;
  const std::string who =
      tag_ ? util::Sprintf("ring %s port %d", name_, port) : util::Sprintf("port %d", port);
  std::fprintf(stderr, "%s %s %s %s\n", util::Time::Now().Format().c_str(), who.c_str(),
               std::string(arrow).c_str(), util::Quote(bytes).c_str());
}

// A chunk may hold several pieces or part of one; each complete piece is logged with "<-", handed
// to the ring, and every reply it yields is posted to the line of the port the ring chose, after
// the delay the ring gave.
void Converter::OnBytes(int port, std::string_view bytes) {
  for (const auto& piece : splitters_[port].Feed(bytes)) {
    Log(port, "<-", piece);
    for (auto& e : ring_->Receive(port, piece)) lines_[e.port]->Post(e.delay, std::move(e.bytes));
  }
}

std::vector<std::string> Converter::Ports() const {
  std::vector<std::string> out;
  for (const auto& t : transports_) out.push_back(t->Describe());
  return out;
}

std::vector<bool> Converter::Connected() const {
  std::vector<bool> out;
  for (const auto& t : transports_) out.push_back(t->Connected());
  return out;
}

util::Json Converter::ReadyJson() const {
  util::Json j = util::Json::object();
  j["name"] = name_;
  util::Json ports = util::Json::array();
  for (std::size_t i = 0; i < transports_.size(); ++i)
    ports.push_back({{"kind", KindName(kinds_[i])}, {"addr", transports_[i]->Address()}});
  j["ports"] = std::move(ports);
  if (web_) j["web"] = web_->Address();
  return j;
}

// Ports count from 0; -1 or any value not below the port count answers "no port N".
Result<void> Converter::Drop(int port) {
  if (port < 0 || port >= static_cast<int>(transports_.size())) {
    return std::unexpected(util::Sprintf("no port %d", port));
  }
  return transports_[port]->Drop();
}

// Stops at the first transport that fails, so earlier transports stay switched.
Result<void> Converter::Power(bool on) {
  for (auto& t : transports_) {
    if (auto r = t->Power(on); !r) return r;
  }
  return {};
}

}  // namespace velmor::sim
