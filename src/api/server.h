#pragma once
// The HTTP server of the service: one listener on api.addr, a worker per
// connection (keep-alive and pipelining), graceful stop.
#include <chrono>
#include <memory>
#include <string>

#include "verrors/verrors.h"

namespace velmor::api {

struct ServerLimits {
  int max_connections = 512;                // further clients wait in the backlog
  std::chrono::seconds header_timeout{30};  // to read a request's header
  std::chrono::seconds io_timeout{30};      // per read or write of a body or answer
  std::chrono::seconds stop_timeout{120};   // for running requests at Stop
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

  static bool IsServerClosed(const verrors::Error& err);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::api
