#include "db/db.h"

#include <mutex>

namespace velmor::db {
namespace {

std::mutex mu;  // guards pool
std::shared_ptr<Pool> pool;

}  // namespace

verrors::Error Init(std::string_view type, std::string_view dsn, util::Duration timeout) {
  if (type != kPostgres) return {};
  PoolOptions options;
  options.timeout = timeout;
  auto opened = Pool::Open(dsn, std::move(options));
  if (!opened) return opened.error();
  std::lock_guard lock(mu);
  pool = std::move(*opened);
  return {};
}

std::shared_ptr<Pool> Get() {
  std::lock_guard lock(mu);
  return pool;
}

verrors::Error Check() {
  auto p = Get();
  if (!p) return verrors::Error::Plain("database is not initialized");
  return p->Exec(p->DefaultDeadline(), "SELECT version();");
}

void Close() {}

}  // namespace velmor::db
