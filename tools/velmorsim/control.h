#pragma once
// The control socket of a running simulator: one JSON object per line in,
// one JSON object per line out. Every answer has "ok"; a failed command adds
// "error". Commands (member "cmd"):
//   list                              the ring: ports (and whether each has a
//                                     peer), latency, cut, devices
//   device   addr                     one device with its parameters
//   set      addr, name, value        any device setting or parameter
//   status   addr, values | port+value  the status bytes the device reports
//   add      device ("12:Q:fw=5.5" or an object), position (optional)
//   remove   addr
//   cut      after                    cut between positions after and after+1
//   repair
//   silence  addr, on (default true)  the device repeats but never answers
//   fail     addr, count              answer "?" to the next count requests
//   latency  value ("20ms"), addr (optional: one device only)
//   drop     port                     close that port's TCP connection
//   power    on (default true)         switch the converter off or on: its TCP
//                                     ports stop listening (or dialling)
#include <functional>
#include <memory>
#include <string>

#include "util/json.h"
#include "velmorsim/device.h"

namespace velmor::sim {

class Simulator;

// Runs one control command against a simulator.
util::Json RunControl(Simulator& sim, const util::Json& request);

class ControlServer {
 public:
  using Handler = std::function<util::Json(const util::Json&)>;
  // Listens on a loopback address ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<ControlServer>> Start(const std::string& addr, Handler handler);
  virtual ~ControlServer() = default;
  virtual std::string Address() const = 0;
  virtual void Stop() = 0;
};

}  // namespace velmor::sim
