#pragma once
// The HTTP server of the service: one listener on api.addr, a worker per
// connection (keep-alive and pipelining), graceful stop.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "verrors/verrors.h"

namespace velmor::api {

struct ServerLimits {
  int max_connections = 512;  // further clients wait in the backlog
  // More connections from one address are answered 503 and closed.
  int max_connections_per_addr = 64;
  std::chrono::seconds idle_timeout{30};  // for the next request on an open connection
  // For a request's header and whole body together, from its first byte.
  std::chrono::seconds request_timeout{30};
  // A body's announced length adds time at this rate (bytes per second), so
  // that large uploads can arrive; a chunked body counts as its route's limit.
  std::size_t body_min_rate = 64 * 1024;
  std::chrono::seconds io_timeout{30};     // per write of an answer
  std::chrono::seconds stop_timeout{120};  // for running requests at Stop
};

// Connections being served now, and the most there ever were at once.
struct ServerLoad {
  int connections = 0;
  int peak_connections = 0;
};

class Server {
 public:
  // Builds the router over the configuration (api.addr, the static and
  // documentation directories); does not listen yet.
  static verrors::Result<std::unique_ptr<Server>> Init(std::string info, ServerLimits limits = {});
  ~Server();

  // Listens and serves until Stop; returns ErrServerClosed() after Stop, or
  // the error that kept it from listening.
  verrors::Error ListenAndServe();
  // Marks the server as shutting down (health answers 503), stops accepting,
  // waits for running requests (at most the stop time-out) and closes idle
  // connections. The error names a missed deadline.
  verrors::Error Stop();

  ServerLoad Load() const;

  static bool IsServerClosed(const verrors::Error& err);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::api
