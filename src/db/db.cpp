#include "db/db.h"

#include <condition_variable>
#include <cstdint>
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
  // Concurrent checks share one query: a caller that comes while a check
  // runs takes that check's result, so a busy health endpoint costs the
  // server one query at a time and no answer is older than the query.
  static std::mutex check_mu;
  static std::condition_variable check_done;
  static bool running = false;
  static std::uint64_t finished = 0;  // checks finished so far
  static verrors::Error last;
  std::unique_lock lock(check_mu);
  if (running) {
    const auto seen = finished;
    check_done.wait(lock, [&] { return finished != seen; });
    return last;
  }
  running = true;
  lock.unlock();
  auto err = p->Exec(p->DefaultDeadline(), "SELECT version();");
  lock.lock();
  last = err;
  running = false;
  ++finished;
  check_done.notify_all();
  return err;
}

void Close() {}

}  // namespace velmor::db
