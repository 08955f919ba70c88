#pragma once
// One libpq connection in non-blocking mode. Every call waits on the socket
// with poll() up to an absolute deadline, so a silent or dead server never
// holds a caller past it. Used by the pool only.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/params.h"
#include "db/rows.h"
#include "verrors/verrors.h"

struct pg_conn;

namespace velmor::db {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Connection keywords and values for libpq, in order; a later one wins.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

class Conn {
 public:
  // Connects and runs the `setup` statements, all before the deadline.
  static verrors::Result<std::unique_ptr<Conn>> Open(const ConnParams& params,
                                                     std::span<const std::string> setup,
                                                     Deadline deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with bound parameters; results in binary form.
  verrors::Result<Rows> Query(std::string_view sql, std::span<const Param> params,
                              Deadline deadline);
  // Statements separated by semicolons, without parameters.
  verrors::Error Script(std::string_view sql, Deadline deadline);

  // The last call ran out of time while the server was still working on it:
  // the connection must be cancelled and dropped, never reused.
  bool Busy() const { return busy_; }
  // Connected, idle and outside any transaction.
  bool Reusable() const;
  // Reads whatever an idle connection received (a shutdown notice, the end
  // of the stream) and tells whether it is still usable.
  bool StillAlive();
  // Asks the server to stop the running statement. Blocks for one round trip
  // on a new connection, so it runs off the caller's path.
  void Cancel();

 private:
  explicit Conn(pg_conn* conn) : conn_(conn) {}
  // Sends what is queued and collects every result of the running call.
  verrors::Result<Rows> Finish(Deadline deadline);
  verrors::Error ConnectionError() const;

  pg_conn* conn_;
  bool busy_ = false;
};

}  // namespace velmor::db
