#pragma once
// The last answer on a connection, sent without holding a thread: used for
// answers that must wait (a refused login) and for refusals of the server
// itself (too many connections from one address).
#include <chrono>
#include <functional>
#include <string>

namespace velmor::api {

// Takes over the connected socket `fd`. On the shared I/O threads: waits
// `delay`, writes `bytes` (at most `write_timeout`), ends our side, reads
// what the client still sends for a moment, so that closing does not reset
// the answer away before the client reads it, and closes. `done` runs last,
// on an I/O thread.
void Farewell(int fd, std::string bytes, std::chrono::steady_clock::duration delay,
              std::chrono::steady_clock::duration write_timeout, std::function<void()> done = {});

}  // namespace velmor::api
