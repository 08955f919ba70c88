#pragma once
// One transaction on one connection of a pool: every statement run through it
// commits together or not at all.
#include <memory>
#include <string>

#include "db/pool.h"
#include "db/querier.h"

namespace velmor::db {

class Transaction final : public Querier {
 public:
  // Takes a connection of `pool` (waiting as a call does) and opens the
  // transaction on it; the driver's error as it is.
  static verrors::Result<std::unique_ptr<Transaction>> Begin(std::shared_ptr<Pool> pool,
                                                             Deadline deadline);
  // Rolls back unless committed, then gives the connection back.
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // After a failed statement the server has aborted the transaction, so
  // later statements and Commit fail at once.
  verrors::Result<Rows> QueryParams(Deadline deadline, std::string_view sql,
                                    std::span<const Param> params) override;
  verrors::Error Script(Deadline deadline, std::string_view sql) override;
  // Makes every change visible to others; an error means nothing was kept.
  verrors::Error Commit(Deadline deadline);

  Deadline DefaultDeadline() const override { return pool_->DefaultDeadline(); }
  const std::string& MaskedDSN() const override { return pool_->MaskedDSN(); }

 private:
  Transaction(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  // Why no statement may run now; empty while the transaction is open.
  verrors::Error Closed() const;

  const std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool failed_ = false;
  bool committed_ = false;
};

}  // namespace velmor::db
