#pragma once
// A pool of PostgreSQL connections shared by concurrent callers.
//
// Every call carries an absolute deadline covering the wait for a free
// connection, connecting, and the statement itself. When a statement runs out
// of time the caller gets "timeout: deadline exceeded" at once; its connection
// is then cancelled on the server and dropped off the caller's path. Broken
// connections are dropped too; new ones are made on demand, so the pool comes
// back by itself once the server does. Errors are plain, with the server's
// text; callers add context.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.h"
#include "db/params.h"
#include "db/querier.h"
#include "db/rows.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::db {

struct PoolOptions {
  // Connections open at most, busy and idle together.
  int max_connections = 10;
  // The time one call may take when the caller gives no deadline of its own.
  util::Duration timeout = std::chrono::seconds(10);
  // Statements run on every new connection ("SET synchronous_commit = off").
  std::vector<std::string> setup;
};

// True for the error of a call that ran out of time.
inline bool IsTimeout(const verrors::Error& err) { return err.String().starts_with("timeout:"); }

inline Deadline After(util::Duration d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

class Pool final : public Querier {
 public:
  // Parses the DSN; connections are made when first needed.
  static verrors::Result<std::shared_ptr<Pool>> Open(std::string_view dsn,
                                                     PoolOptions options = {});
  // A pool of its own over the same server, with other options.
  verrors::Result<std::shared_ptr<Pool>> Derive(PoolOptions options) const;

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  verrors::Result<Rows> QueryParams(Deadline deadline, std::string_view sql,
                                    std::span<const Param> params) override;
  verrors::Error Script(Deadline deadline, std::string_view sql) override;

  // The deadline of a call that starts now with the default time-out.
  Deadline DefaultDeadline() const override { return After(options_.timeout); }
  util::Duration Timeout() const { return options_.timeout; }
  int MaxConnections() const { return options_.max_connections; }
  // The DSN with its password masked, for logs and error fields.
  const std::string& MaskedDSN() const override { return masked_dsn_; }
  // Connections open now (busy and idle).
  int OpenConnections() const;

 private:
  friend class Transaction;
  Pool(std::string dsn, ConnParams params, PoolOptions options);

  struct Lease;
  verrors::Result<std::unique_ptr<Conn>> Acquire(Deadline deadline);
  void Release(std::unique_ptr<Conn> conn);

  const std::string dsn_;
  const std::string masked_dsn_;
  const ConnParams params_;
  const PoolOptions options_;

  mutable std::mutex mu_;  // guards idle_ and open_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int open_ = 0;
};

}  // namespace velmor::db
