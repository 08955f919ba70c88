#pragma once
// The physical ring behind a converter with one or two ports.
//
// Devices sit at positions 1..N. Port 0 is wired next to position 1, port 1
// (when there is one) next to position N, so a two-port ring closes through
// the converter. Every device repeats what it hears to its other side, and
// sends its own reply to both sides. Hence, for a frame entering port 0:
//   - it reaches positions 1, 2, ... up to the first cut;
//   - with no cut it leaves again on port 1: the "$" echo of a request and
//     the "%" ring check frame come round that way;
//   - the addressed device's reply goes back out on port 0 and, with no cut,
//     on to port 1.
// A frame entering port 1 travels the other way. Whatever roles the service
// gives the ports (TX and RX for the ring, TRX on both for split mode, one
// TRX port for a plain bus), it sees what real hardware would show it; in
// particular with a cut nothing crosses from one port to the other, so a ring
// check and every reply awaited on the RX port stay away, while in split mode
// each port still reaches the devices on its own side.
//
// The ring is thread-safe: the port readers and the control interface share it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/time.h"
#include "velmorsim/device.h"

namespace velmor::sim {

// Bytes to send out of one converter port after `delay`.
struct Emission {
  int port = 0;
  util::Duration delay{};
  std::string bytes;
};

class Ring {
 public:
  explicit Ring(int ports) : ports_(ports) {}

  // One CR-terminated piece as it arrived on `port`: what leaves the ports.
  std::vector<Emission> Receive(int port, std::string_view piece);

  int ports() const { return ports_; }
  void SetLatency(util::Duration d);

  // Adds a device at a 1-based position (at the end when not given). Fails
  // when the address is taken or the position is out of range.
  Result<void> Add(std::unique_ptr<Device> device,
                   std::optional<std::size_t> position = std::nullopt);
  Result<void> Remove(std::uint8_t addr);
  // Cuts the ring between positions `after` and `after` + 1 (0 is next to
  // port 0, N next to port 1). A cut stays between the same two devices when
  // others are added or removed elsewhere.
  Result<void> Cut(std::size_t after);
  void Repair();
  // Runs `fn` on the device at `addr` under the ring's lock.
  Result<util::Json> WithDevice(std::uint8_t addr,
                                const std::function<Result<util::Json>(Device&)>& fn);
  util::Json Describe();

 private:
  std::size_t CutLocked() const;  // position after which the ring is cut; N + 1 means intact
  bool Reaches(int port, std::size_t index) const;
  // Whether a device other than `except` has address `addr`.
  bool HoldsAddr(std::uint8_t addr, const Device* except) const;

  std::mutex mu_;
  int ports_;
  util::Duration latency_{};
  std::vector<std::unique_ptr<Device>> devices_;
  // The device just before the cut (nullptr: the cut is next to port 0).
  bool cut_ = false;
  const Device* cut_after_ = nullptr;
};

}  // namespace velmor::sim
