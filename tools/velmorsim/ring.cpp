/*
 * Routes each frame arriving on a converter port through the device list, modelling how a physical
 * ring with at most one cut passes requests along and carries replies back. Receive parses the
 * piece, echoes it to the other port when a two-port ring is intact, and lets the first reachable
 * device with the matching address answer. The cut is kept as a pointer to the device just before
 * it, so CutLocked turns it into a position on each call. Add, Remove, Cut and Repair change the
 * list or the cut under mu_, and WithDevice and Describe read it under the same lock.
 */
#include "velmorsim/ring.h"

#include <algorithm>

#include "util/format.h"

namespace velmor::sim {

void Ring::SetLatency(util::Duration d) {
  std::lock_guard lock(mu_);
  latency_ = d;
}

// Maps the stored cut to a 1-based position: 0 when the cut is next to port 0, i + 1 after the
// device at index i, and devices_.size() + 1 when intact or when cut_after_ matches no device.
// Example: three devices cut after the second give 2.
std::size_t Ring::CutLocked() const {
  if (!cut_) return devices_.size() + 1;
  if (cut_after_ == nullptr) return 0;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].get() == cut_after_) return i + 1;
  }
  return devices_.size() + 1;
}

// Whether the device at 0-based `index` hears frames entering `port`.
bool Ring::Reaches(int port, std::size_t index) const {
  // Example: four devices cut at 2 let port 0 reach positions 1 and 2 and port 1 reach 3 and 4,
  // while an intact ring lets every device hear both ports.
  const std::size_t position = index + 1;
  const std::size_t cut = CutLocked();
  if (cut > devices_.size()) return true;
  return port == 0 ? position <= cut : position > cut;
}

bool Ring::HoldsAddr(std::uint8_t addr, const Device* except) const {
  return std::ranges::any_of(devices_,
                             [&](const auto& d) { return d.get() != except && d->addr == addr; });
}

std::vector<Emission> Ring::Receive(int port, std::string_view text) {
  std::vector<Emission> out;
  const Piece piece = ParsePiece(text);
  // Garbage and replies produce no emission; other non-request pieces still cross to the other
  // port below.
  if (piece.kind == PieceKind::kGarbage || piece.kind == PieceKind::kReply) return out;

  std::lock_guard lock(mu_);
  const bool intact = CutLocked() > devices_.size();
  const int other = 1 - port;
  // The frame leaves the other port unchanged with no delay, only on a two-port ring with nothing
  // cut.
  if (ports_ == 2 && intact) out.push_back({other, util::Duration{}, piece.frame});
  if (piece.kind != PieceKind::kRequest) return out;

  // Only the first reachable device with the address answers; the loop breaks after it whether or
  // not it replied.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& d = *devices_[i];
    if (d.addr != piece.addr || !Reaches(port, i)) continue;
    auto reply = d.Respond(piece.cmd, piece.body);
    // A move requested by the command takes effect only after Respond, and next_addr is always
    // cleared so a pending move never carries over to a later request.
    if (d.next_addr) {
      // Two devices on one address would answer as one: refuse the move.
      if (HoldsAddr(*d.next_addr, &d)) {
        reply = EncodeReply(false, piece.cmd);
      } else {
        d.addr = *d.next_addr;
      }
      d.next_addr.reset();
    }
    // No reply means the device stays silent, and the break still keeps any other device from
    // answering.
    if (!reply) break;
    // A device's own latency, when set, overrides the ring-wide one.
    const util::Duration delay = d.latency.value_or(latency_);
    out.push_back({port, delay, *reply});
    if (ports_ == 2 && intact) out.push_back({other, delay, *reply});
    break;
  }
  return out;
}

Result<void> Ring::Add(std::unique_ptr<Device> device, std::optional<std::size_t> position) {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d->addr == device->addr)
      return std::unexpected(util::Sprintf("address %d is taken", device->addr));
  }
  // Positions are 1-based and default to N + 1, which appends. Example: with two devices the range
  // is 1..3, and 1 inserts at the front. The address check runs first.
  const std::size_t pos = position.value_or(devices_.size() + 1);
  if (pos < 1 || pos > devices_.size() + 1) {
    return std::unexpected(util::Sprintf("position %d is outside 1..%d", pos, devices_.size() + 1));
  }
  devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(pos - 1), std::move(device));
  return {};
}

Result<void> Ring::Remove(std::uint8_t addr) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const auto& d) { return d->addr == addr; });
  if (it == devices_.end()) return std::unexpected(util::Sprintf("no device at address %d", addr));
  // Without this step cut_after_ would point at a freed device that matches none, and CutLocked
  // would report the ring intact.
  if (cut_ && cut_after_ == it->get()) {
    // Keep the cut at the same place in the wire: after the previous device.
    cut_after_ = it == devices_.begin() ? nullptr : std::prev(it)->get();
  }
  devices_.erase(it);
  return {};
}

Result<void> Ring::Cut(std::size_t after) {
  std::lock_guard lock(mu_);
  if (after > devices_.size()) {
    return std::unexpected(
        util::Sprintf("cut position %d is outside 0..%d", after, devices_.size()));
  }
  cut_ = true;
  // after == N stores the last device, so a cut next to port 1 still leaves every device reachable
  // from port 0.
  cut_after_ = after == 0 ? nullptr : devices_[after - 1].get();
  return {};
}

void Ring::Repair() {
  std::lock_guard lock(mu_);
  cut_ = false;
  cut_after_ = nullptr;
}

Result<util::Json> Ring::WithDevice(std::uint8_t addr,
                                    const std::function<Result<util::Json>(Device&)>& fn) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    // fn runs while mu_ is held, and std::mutex is not recursive, so fn must not call any of the
    // ring's locking methods.
    if (d->addr == addr) return fn(*d);
  }
  return std::unexpected(util::Sprintf("no device at address %d", addr));
}

util::Json Ring::Describe() {
  std::lock_guard lock(mu_);
  util::Json j = util::Json::object();
  j["ports"] = ports_;
  j["latency"] = util::FormatDuration(latency_);
  const std::size_t cut = CutLocked();
  // An intact ring reports its cut as null; otherwise the position the cut follows.
  j["cut"] = cut > devices_.size() ? util::Json(nullptr) : util::Json(cut);
  util::Json list = util::Json::array();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    util::Json d = devices_[i]->ToJson();
    d["position"] = i + 1;
    list.push_back(std::move(d));
  }
  j["devices"] = std::move(list);
  return j;
}

}  // namespace velmor::sim
