#include "velmorsim/simulator.h"

#include <cstdio>

#include "util/format.h"

namespace velmor::sim {

Simulator::Simulator(const Config& cfg)
    : verbose_(cfg.verbose), ring_(std::make_unique<Ring>(static_cast<int>(cfg.ports.size()))) {}

Result<std::unique_ptr<Simulator>> Simulator::Start(const Config& cfg) {
  if (cfg.ports.empty() || cfg.ports.size() > 2)
    return std::unexpected("a converter has one or two ports");
  std::unique_ptr<Simulator> sim(new Simulator(cfg));
  sim->ring_->SetLatency(cfg.latency);
  for (const auto& desc : cfg.devices) {
    auto device = BuildDevice(desc);
    if (!device) return std::unexpected(device.error());
    if (auto r = sim->ring_->Add(std::move(*device)); !r) return std::unexpected(r.error());
  }
  if (cfg.cut) {
    if (auto r = sim->ring_->Cut(*cfg.cut); !r) return std::unexpected(r.error());
  }
  sim->splitters_.resize(cfg.ports.size());
  auto udp_peer = std::make_shared<UdpPeer>();
  for (std::size_t i = 0; i < cfg.ports.size(); ++i) {
    sim->transports_.push_back(MakeTransport(cfg.ports[i], udp_peer));
    Transport* t = sim->transports_.back().get();
    Simulator* self = sim.get();
    sim->lines_.push_back(std::make_unique<Line>(
        [self, t, i](std::string_view bytes) {
          if (self->verbose_) {
            std::lock_guard lock(self->log_mu_);
            std::fprintf(stderr, "%s port %zu -> %s\n", util::Time::Now().Format().c_str(), i,
                         util::Quote(bytes).c_str());
          }
          t->Write(bytes);
        },
        cfg.baud));
  }
  for (std::size_t i = 0; i < cfg.ports.size(); ++i) {
    Simulator* self = sim.get();
    const int port = static_cast<int>(i);
    auto r =
        sim->transports_[i]->Start([self, port](std::string_view b) { self->OnBytes(port, b); },
                                   [self, port] { self->splitters_[port].Reset(); });
    if (!r)
      return std::unexpected(util::Sprintf("port %d (%s %s): %s", i, KindName(cfg.ports[i].kind),
                                           cfg.ports[i].addr, r.error()));
  }
  if (!cfg.control.empty()) {
    Simulator* self = sim.get();
    auto control = ControlServer::Start(
        cfg.control, [self](const util::Json& req) { return RunControl(*self, req); });
    if (!control)
      return std::unexpected(util::Sprintf("control %s: %s", cfg.control, control.error()));
    sim->control_ = std::move(*control);
  }
  if (!cfg.web.empty()) {
    auto web = WebPage::Start(cfg.web);
    if (!web) return std::unexpected(util::Sprintf("web %s: %s", cfg.web, web.error()));
    sim->web_ = std::move(*web);
  }
  return sim;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  // Output first, so no line writes to a port being closed; then the
  // readers, which may still post to the closed lines harmlessly.
  if (control_) control_->Stop();
  if (web_) web_->Stop();
  for (auto& l : lines_) l->Close();
  for (auto& t : transports_) t->Stop();
}

void Simulator::OnBytes(int port, std::string_view bytes) {
  for (const auto& piece : splitters_[port].Feed(bytes)) {
    if (verbose_) {
      std::lock_guard lock(log_mu_);
      std::fprintf(stderr, "%s port %d <- %s\n", util::Time::Now().Format().c_str(), port,
                   util::Quote(piece).c_str());
    }
    for (auto& e : ring_->Receive(port, piece)) lines_[e.port]->Post(e.delay, std::move(e.bytes));
  }
}

std::vector<std::string> Simulator::Ports() const {
  std::vector<std::string> out;
  for (const auto& t : transports_) out.push_back(t->Describe());
  return out;
}

std::vector<bool> Simulator::Connected() const {
  std::vector<bool> out;
  for (const auto& t : transports_) out.push_back(t->Connected());
  return out;
}

std::string Simulator::ControlAddress() const { return control_ ? control_->Address() : ""; }

std::string Simulator::ReadyLine() const {
  std::string line = "velmorsim ready";
  const auto ports = Ports();
  for (std::size_t i = 0; i < ports.size(); ++i)
    line += util::Sprintf("; port %d: %s", i, ports[i]);
  if (control_) line += "; control " + control_->Address();
  if (web_) line += "; web " + web_->Address();
  return line;
}

Result<void> Simulator::Drop(int port) {
  if (port < 0 || port >= static_cast<int>(transports_.size())) {
    return std::unexpected(util::Sprintf("no port %d", port));
  }
  return transports_[port]->Drop();
}

Result<void> Simulator::Power(bool on) {
  for (auto& t : transports_) {
    if (auto r = t->Power(on); !r) return r;
  }
  return {};
}

}  // namespace velmor::sim
