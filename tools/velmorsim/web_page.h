#pragma once
// The converter's own web page: real converters serve one on port 80, and
// the service checks it before it takes a networked circle. Every request
// gets the same small page. Served on the simulator's event loop.
#include <memory>
#include <string>

#include "velmorsim/device.h"
#include "velmorsim/event_loop.h"

namespace velmor::sim {

class WebPage {
 public:
  // Listens on "host:port" ("127.0.0.2:80", say; port 0 picks a free one).
  static Result<std::unique_ptr<WebPage>> Start(EventLoop& loop, const std::string& addr);
  virtual ~WebPage() = default;
  virtual std::string Address() const = 0;
  virtual void Stop() = 0;
};

}  // namespace velmor::sim
