/*
 * Builds a simulator from a config: one converter per configured ring and an optional control
 * server, all registered on one event loop whose thread starts only after every bind has
 * succeeded. A failure part way returns an error, and the partly built simulator is destroyed,
 * which runs Stop. Control requests go to RunControl together with the simulator itself, and
 * ReadyLine gathers its JSON on the loop thread through loop_.Call.
 */
#include "velmorsim/simulator.h"

#include "util/format.h"

namespace velmor::sim {

Result<std::unique_ptr<Simulator>> Simulator::Start(const Config& cfg) {
  if (cfg.rings.empty()) return std::unexpected("no ring to simulate");
  std::unique_ptr<Simulator> sim(new Simulator());
  // Everything binds here, before the loop runs; the loop thread takes over after.
  const bool many = cfg.rings.size() > 1;
  for (const auto& ring : cfg.rings) {
    auto c = Converter::Start(sim->loop_, ring, cfg.verbose, many);
    if (!c) {
      return std::unexpected(many ? util::Sprintf("ring %s: %s", ring.name, c.error()) : c.error());
    }
    sim->converters_.push_back(std::move(*c));
  }
  if (!cfg.control.empty()) {
    // The captured raw pointer stays valid because the control server belongs to the simulator and
    // is stopped before the simulator is freed.
    Simulator* self = sim.get();
    auto control = ControlServer::Start(
        sim->loop_, cfg.control, [self](const util::Json& req) { return RunControl(*self, req); });
    if (!control)
      return std::unexpected(util::Sprintf("control %s: %s", cfg.control, control.error()));
    sim->control_ = std::move(*control);
  }
  sim->loop_.Start();
  return sim;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  // The loop first: once it is gone nothing else runs, and the rest is
  // taken down on this thread.
  loop_.Stop();
  if (control_) control_->Stop();
  for (auto& c : converters_) c->Stop();
}

Converter* Simulator::FindRing(long long index) {
  // Negative or past-the-end indices give nullptr instead of indexing out of range.
  if (index < 0 || index >= static_cast<long long>(converters_.size())) return nullptr;
  return converters_[static_cast<std::size_t>(index)].get();
}

Converter* Simulator::FindRing(std::string_view name) {
  for (auto& c : converters_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

std::string Simulator::ControlAddress() const { return control_ ? control_->Address() : ""; }

std::string Simulator::ReadyLine() {
  // Runs on the loop thread, so converters_ and control_ are read on the thread that serves them.
  return loop_.Call([this] {
    util::Json line = util::Json::object();
    line["velmorsim"] = "ready";
    util::Json rings = util::Json::array();
    for (const auto& c : converters_) rings.push_back(c->ReadyJson());
    line["rings"] = std::move(rings);
    if (control_) line["control"] = control_->Address();
    return util::Dump(line);
  });
}

}  // namespace velmor::sim
