#pragma once
// The control socket of a running simulator: one JSON object per line in,
// one JSON object per line out. Every answer has "ok"; a failed command adds
// "error". A request names its ring with "ring" (the ring's name, or its
// index from 0); without it, it goes to the first ring. Commands (member "cmd"):
//   rings                             every ring: name and port addresses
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
#include "velmorsim/event_loop.h"

namespace velmor::sim {

class Simulator;

// Runs one control command against a simulator, on its loop's thread.
util::Json RunControl(Simulator& sim, const util::Json& request);

class ControlServer {
 public:
  using Handler = std::function<util::Json(const util::Json&)>;
  // Listens on a loopback address ("127.0.0.1:0" picks a free port) and
  // serves on the loop.
  static Result<std::unique_ptr<ControlServer>> Start(EventLoop& loop, const std::string& addr,
                                                      Handler handler);
  virtual ~ControlServer() = default;
  virtual std::string Address() const = 0;
  virtual void Stop() = 0;
};

}  // namespace velmor::sim
