#pragma once
// A running simulator: one or many converters with their rings, and one
// control socket for them all, served by one event loop thread. Start
// brings everything up (binding before it returns, so a ready simulator
// accepts connections); Stop, or destruction, takes it down.
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "velmorsim/config.h"
#include "velmorsim/control.h"
#include "velmorsim/converter.h"
#include "velmorsim/event_loop.h"

namespace velmor::sim {

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> Start(const Config& cfg);
  ~Simulator();
  void Stop();

  // The rings; called on the loop's thread (control handlers) or through
  // loop().Call from another.
  std::size_t rings() const { return converters_.size(); }
  Converter& converter(std::size_t index) { return *converters_[index]; }
  // By index, or by name; nullptr when there is none.
  Converter* FindRing(long long index);
  Converter* FindRing(std::string_view name);
  EventLoop& loop() { return loop_; }

  // The line printed once the simulator accepts connections: one JSON
  // object, {"velmorsim": "ready", "rings": [{"name", "ports": [{"kind",
  // "addr"}], "web"}], "control": "127.0.0.1:4100"}.
  std::string ReadyLine();
  std::string ControlAddress() const;

 private:
  Simulator() = default;

  // First: the converters and the control server unwatch on destruction.
  EventLoop loop_;
  std::vector<std::unique_ptr<Converter>> converters_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace velmor::sim
