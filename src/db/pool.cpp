#include "db/pool.h"

#include <libpq-fe.h>

#include <atomic>
#include <system_error>

#include "db/dsn.h"
#include "db/settings.h"
#include "recovery/recovery.h"

namespace velmor::db {
namespace {

// Cancels in flight at once; past that a timed-out connection is closed
// without a cancel (the server then ends the statement when it notices).
constexpr int kMaxCancels = 16;
std::atomic<int> cancels_in_flight{0};

// Cancels the statement on a worker of its own: a cancel opens a new
// connection, which must not hold the caller past its deadline.
void CancelAndClose(std::unique_ptr<Conn> conn) {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancels) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  std::shared_ptr<Conn> owned(std::move(conn));
  try {
    recovery::Go(recovery::Guard::kRecover, "db-cancel", [owned]() mutable {
      owned->Cancel();
      owned.reset();
      cancels_in_flight.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the connection is closed without a cancel.
    cancels_in_flight.fetch_sub(1);
  }
}

}  // namespace

verrors::Result<std::shared_ptr<Pool>> Pool::Open(std::string_view dsn, PoolOptions options) {
  const std::string text(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(text.c_str(), &err), &PQconninfoFree);
  if (!parsed) {
    std::string message = err ? ScrubDSNError(err, text) : "out of memory";
    if (err) PQfreemem(err);
    return std::unexpected(verrors::Error::Plain("invalid connection string: " + message));
  }
  ConnParams params;
  for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    if (o->val) params.emplace_back(o->keyword, o->val);
  }
  params = WithConnectionSettings(std::move(params));
  if (options.max_connections < 1) options.max_connections = 1;
  if (options.timeout <= util::Duration::zero()) options.timeout = PoolOptions{}.timeout;
  return std::shared_ptr<Pool>(new Pool(text, std::move(params), std::move(options)));
}

verrors::Result<std::shared_ptr<Pool>> Pool::Derive(PoolOptions options) const {
  return Open(dsn_, std::move(options));
}

Pool::Pool(std::string dsn, ConnParams params, PoolOptions options)
    : dsn_(std::move(dsn)),
      masked_dsn_(MaskDSN(dsn_)),
      params_(std::move(params)),
      options_(std::move(options)) {}

Pool::~Pool() = default;

int Pool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Returns the connection to the pool when the call is over.
struct Pool::Lease {
  Pool* pool;
  std::unique_ptr<Conn> conn;
  ~Lease() { pool->Release(std::move(conn)); }
};

verrors::Result<std::unique_ptr<Conn>> Pool::Acquire(Deadline deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->StillAlive()) return conn;
      conn.reset();  // the server went away since its last use
      lock.lock();
      --open_;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      auto conn = Conn::Open(params_, options_.setup, deadline);
      if (!conn) {
        lock.lock();
        --open_;
        freed_.notify_one();
      }
      return conn;
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return std::unexpected(
          verrors::Error::Errorf("timeout: deadline exceeded waiting for one of %d connections",
                                 options_.max_connections));
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  const bool reuse = conn->Reusable();
  if (conn->Busy()) {
    CancelAndClose(std::move(conn));
  } else if (!reuse) {
    conn.reset();
  }
  std::lock_guard lock(mu_);
  if (conn) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  freed_.notify_one();
}

verrors::Result<Rows> Pool::QueryParams(Deadline deadline, std::string_view sql,
                                        std::span<const Param> params) {
  auto conn = Acquire(deadline);
  if (!conn) return std::unexpected(conn.error());
  Lease lease{this, std::move(*conn)};
  return lease.conn->Query(sql, params, deadline);
}

verrors::Error Pool::Script(Deadline deadline, std::string_view sql) {
  auto conn = Acquire(deadline);
  if (!conn) return conn.error();
  Lease lease{this, std::move(*conn)};
  return lease.conn->Script(sql, deadline);
}

}  // namespace velmor::db
