// Log lines per second through the database log sink, with the server's
// flush on every row (durable commit) and without it (the sink's setting).
//
//   db_sink_bench [dsn] [seconds]     the DSN defaults to $VELMOR_TEST_DSN
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/log_table_hook.h"
#include "db/pool.h"
#include "logging/logger.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Times one logger writing through a fresh log table hook until `seconds` pass, then checks the
// table's row count against the lines logged. A mismatch only warns, and the rate returned leaves
// out the count query.
double Run(const std::shared_ptr<db::Pool>& pool, bool durable, double seconds) {
  (void)pool->Exec(db::After(std::chrono::seconds(30)), "DROP TABLE IF EXISTS bench_logs");
  // `durable` selects the commit mode that separates the two runs. The table was dropped just
  // before, so the count afterwards sees this run's rows only.
  auto hook = db::LogTableHook::New(pool, "bench_logs", std::chrono::seconds(10), durable);
  // A sink that cannot be set up ends the whole program.
  if (!hook) {
    std::fprintf(stderr, "sink: %s\n", hook.error().String().c_str());
    std::exit(1);
  }
  logging::Logger logger;
  // Console output is discarded so that the loop measures the hook.
  logger.SetOutput([](std::string_view) {});
  logger.AddHook(*hook);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  long lines = 0;
  while (Clock::now() < end) {
    // device_addr cycles through 0..63, so the lines differ.
    logger.WithField("circle_id", "ring-1")
        .WithField("device_addr", lines % 64)
        .Info("Device status updated");
    ++lines;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  auto rows = pool->Query(db::After(std::chrono::seconds(30)), "SELECT count(*) FROM bench_logs");
  // Gives -1 when the query fails or the value is absent, which always triggers the warning.
  const long stored = rows ? static_cast<long>((*rows)[0].Get<std::int64_t>(0).value_or(-1)) : -1;
  if (stored != lines)
    std::fprintf(stderr, "warning: %ld lines logged, %ld rows stored\n", lines, stored);
  (void)pool->Exec(db::After(std::chrono::seconds(30)), "DROP TABLE IF EXISTS bench_logs");
  return static_cast<double>(lines) / took;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("VELMOR_TEST_DSN");
  const std::string dsn = argc > 1 ? argv[1] : (env ? env : "");
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  if (dsn.empty()) {
    std::fprintf(stderr, "usage: %s DSN [seconds] (or set VELMOR_TEST_DSN)\n", argv[0]);
    return 2;
  }
  auto pool = db::Pool::Open(dsn);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().String().c_str());
    return 1;
  }
  const double durable = Run(*pool, true, seconds);
  const double relaxed = Run(*pool, false, seconds);
  std::printf("log table sink, one logger, %.0f s each\n", seconds);
  std::printf("  synchronous_commit on  (flush per row): %8.0f lines/s\n", durable);
  std::printf("  synchronous_commit off (sink's choice): %8.0f lines/s\n", relaxed);
  // Both runs used the same pool, durable first. The speed-up is the relaxed rate over the durable
  // one.
  std::printf("  speed-up: %.1fx\n", relaxed / durable);
  return 0;
}
