#pragma once
// A running converter: its ports, the ring behind them and the control
// socket. Start brings everything up (binding before it returns, so a ready
// simulator accepts connections); Stop, or destruction, takes it down.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmorsim/config.h"
#include "velmorsim/control.h"
#include "velmorsim/line.h"
#include "velmorsim/ring.h"
#include "velmorsim/transport.h"
#include "velmorsim/web_page.h"

namespace velmor::sim {

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> Start(const Config& cfg);
  ~Simulator();
  void Stop();

  Ring& ring() { return *ring_; }
  // The line printed once the simulator accepts connections; it contains
  // "ready", the actual port addresses and the control address.
  std::string ReadyLine() const;
  // Port descriptions, "tcp-server 127.0.0.1:40123" and so on.
  std::vector<std::string> Ports() const;
  std::vector<bool> Connected() const;
  std::string ControlAddress() const;
  Result<void> Drop(int port);
  // Switches the converter off (every port gone from the network) or on.
  Result<void> Power(bool on);

 private:
  explicit Simulator(const Config& cfg);
  void OnBytes(int port, std::string_view bytes);

  bool verbose_;
  std::unique_ptr<Ring> ring_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::vector<std::unique_ptr<Line>> lines_;
  // One splitter per port; a port's bytes come from its one reader.
  std::vector<LineSplitter> splitters_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<WebPage> web_;
  std::mutex log_mu_;
};

}  // namespace velmor::sim
