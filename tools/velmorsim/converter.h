#pragma once
// One simulated converter: its ports, the ring behind them and its web page,
// all on the simulator's event loop. Start binds everything before it
// returns, so a started converter accepts connections once the loop runs.
// Used on the loop's thread (or before the loop runs) only.
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "velmorsim/config.h"
#include "velmorsim/event_loop.h"
#include "velmorsim/frame.h"
#include "velmorsim/line.h"
#include "velmorsim/ring.h"
#include "velmorsim/transport.h"
#include "velmorsim/web_page.h"

namespace velmor::sim {

class Converter {
 public:
  // `verbose` logs every frame, tagged with the ring's name when `tag` is set.
  static Result<std::unique_ptr<Converter>> Start(EventLoop& loop, const RingConfig& cfg,
                                                  bool verbose, bool tag);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // Closes every port; safe to call twice.
  void Stop();

  const std::string& name() const { return name_; }
  Ring& ring() { return *ring_; }
  // Port descriptions, "tcp-server 127.0.0.1:40123" and so on.
  std::vector<std::string> Ports() const;
  std::vector<bool> Connected() const;
  // The ring as the ready line shows it: name, ports ({"kind", "addr"}) and web.
  util::Json ReadyJson() const;
  Result<void> Drop(int port);
  // Switches the converter off (every port gone from the network) or on.
  Result<void> Power(bool on);

 private:
  Converter(EventLoop& loop, const RingConfig& cfg, bool verbose, bool tag);
  void OnBytes(int port, std::string_view bytes);
  void Log(int port, std::string_view arrow, std::string_view bytes) const;

  EventLoop& loop_;
  std::string name_;
  bool verbose_, tag_;
  std::vector<PortKind> kinds_;
  std::unique_ptr<Ring> ring_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::vector<std::unique_ptr<Line>> lines_;
  // One splitter per port.
  std::vector<LineSplitter> splitters_;
  std::unique_ptr<WebPage> web_;
};

}  // namespace velmor::sim
