/*
 * Runs the statements of one transaction on a connection held from the pool. Begin acquires the
 * connection and sends BEGIN. QueryParams and Script are refused through Closed, and they mark the
 * transaction failed on any error. Commit sends COMMIT. The destructor rolls back an uncommitted
 * transaction and then releases the connection.
 */
#include "db/transaction.h"

namespace velmor::db {
namespace {

using namespace std::chrono_literals;

// How long giving up a transaction may take before its connection is dropped
// (the server then rolls back by itself).
constexpr auto kRollbackTime = 5s;

}  // namespace

verrors::Result<std::unique_ptr<Transaction>> Transaction::Begin(std::shared_ptr<Pool> pool,
                                                                 Deadline deadline) {
  auto conn = pool->Acquire(deadline);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<Transaction> tx(new Transaction(std::move(pool), std::move(*conn)));
  if (auto err = tx->conn_->Script("BEGIN", deadline)) {
    // Returning the error drops tx, so its destructor still tries ROLLBACK and hands the
    // connection back to the pool.
    tx->failed_ = true;
    return std::unexpected(err);
  }
  return tx;
}

Transaction::~Transaction() {
  // ROLLBACK gets its own kRollbackTime deadline rather than a caller's, and its error is ignored.
  // A busy connection is sent nothing.
  if (!committed_ && !conn_->Busy()) (void)conn_->Script("ROLLBACK", After(kRollbackTime));
  // A connection still inside a transaction (or busy) is not reused.
  pool_->Release(std::move(conn_));
}

verrors::Error Transaction::Closed() const {
  if (committed_) return verrors::Error::Plain("transaction already committed");
  if (failed_) return verrors::Error::Plain("transaction aborted by an earlier error");
  return {};
}

verrors::Result<Rows> Transaction::QueryParams(Deadline deadline, std::string_view sql,
                                               std::span<const Param> params) {
  if (auto err = Closed()) return std::unexpected(err);
  auto rows = conn_->Query(sql, params, deadline);
  if (!rows) failed_ = true;
  return rows;
}

verrors::Error Transaction::Script(Deadline deadline, std::string_view sql) {
  if (auto err = Closed()) return err;
  auto err = conn_->Script(sql, deadline);
  if (err) failed_ = true;
  return err;
}

verrors::Error Transaction::Commit(Deadline deadline) {
  if (auto err = Closed()) return err;
  if (auto err = conn_->Script("COMMIT", deadline)) {
    failed_ = true;
    return err;
  }
  // Set only after COMMIT succeeds, so a failed commit leaves committed_ false and the destructor
  // still rolls back.
  committed_ = true;
  return {};
}

}  // namespace velmor::db
