// Events stored per second by PutEvent from 8 concurrent callers, beside
// pgbench running the same single-row INSERT with 8 clients on the same
// server in the same run.
//
//   db_event_bench [dsn] [seconds]     the DSN defaults to $VELMOR_TEST_DSN
// A database of its own is created on that server and dropped at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "types/event.h"
#include "types/model/pgsql.h"
#include "util/format.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Used both for the PutEvent threads and for pgbench's client count, so the two figures come from
// the same concurrency.
constexpr int kCallers = 8;
// The pgbench script holds one statement per transaction, with the field values PutEvents fills in
// and now() for the timestamp.
constexpr char kInsert[] =
    "INSERT INTO events (timestamp, type, circle_id, device_id, port_id, message, device_type, "
    "device_description, device_tag) VALUES (now(), 'alarm', 'ring-1', 12, 1, 'Alarm state', "
    "'Velmor-T1', 'Door 4', 'Floor 2');\n";

// Each caller thread builds and stores events until the shared deadline. The rate divides the
// stored count by the time until the last thread has joined, so a call still running at the
// deadline counts in both. Failures are added to the caller's total, so the rounds accumulate.
double PutEvents(types::model::DataModel& model, double seconds, long& failures) {
  std::atomic<long> stored{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      while (Clock::now() < end) {
        types::Event e;
        e.Time = util::Time::Now();
        e.Type = "alarm";
        e.Message = "Alarm state";
        e.CircleID = "ring-1";
        e.DeviceID = 12;
        e.PortID = 1;
        e.DeviceType = "Velmor-T1";
        e.DeviceDescription = "Door 4";
        e.DeviceTag = "Floor 2";
        // A result that tests true is an error and counts as failed.
        if (model.PutEvent(e))
          ++failed;
        else
          ++stored;
      }
    });
  }
  for (auto& t : callers) t.join();
  failures += failed;
  return static_cast<double>(stored) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs pgbench without vacuuming (-n), with kCallers clients on two threads, for the whole seconds
// of `seconds` (2.5 runs as -T 2). Returns the first "tps = " figure in its output, or 0 if
// pgbench cannot start or prints none.
double PgBench(const std::string& dsn, double seconds) {
  const std::string script = util::Sprintf("/tmp/velmor_event_bench_%d.sql", ::getpid());
  // The temporary stream is flushed and closed at the end of this statement, before pgbench reads
  // the file.
  std::ofstream(script) << kInsert;
  // Standard error joins the output, so a failing pgbench still yields lines, which simply fail
  // the scan.
  const std::string cmd = util::Sprintf("pgbench -n -c %d -j 2 -T %d -f %s '%s' 2>&1", kCallers,
                                        static_cast<int>(seconds), script, dsn);
  FILE* out = ::popen(cmd.c_str(), "r");
  double tps = 0;
  char line[512];
  while (out && std::fgets(line, sizeof line, out)) {
    if (std::sscanf(line, "tps = %lf", &tps) == 1) break;
  }
  if (out) ::pclose(out);
  std::remove(script.c_str());
  return tps;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("VELMOR_TEST_DSN");
  const std::string admin_dsn = argc > 1 ? argv[1] : (env ? env : "");
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  if (admin_dsn.empty()) {
    std::fprintf(stderr, "usage: %s DSN [seconds] (or set VELMOR_TEST_DSN)\n", argv[0]);
    return 2;
  }
  auto admin = db::Pool::Open(
      admin_dsn, {.max_connections = 1, .timeout = std::chrono::seconds(60), .setup = {}});
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().String().c_str());
    return 1;
  }
  // The process ID keeps concurrent runs on one server from colliding over the name.
  const std::string name = util::Sprintf("velmor_bench_%d", ::getpid());
  if (auto err = (*admin)->Exec(db::After(std::chrono::seconds(60)), "CREATE DATABASE " + name)) {
    std::fprintf(stderr, "%s\n", err.String().c_str());
    return 1;
  }
  // Appends the new database's name to the server's DSN, so the admin DSN has to be in
  // keyword=value form.
  const std::string dsn = admin_dsn + " dbname=" + name;
  int status = 0;
  {
    // Inside this block so that the pool and the model are destroyed before the database is
    // dropped.
    auto pool = db::Pool::Open(dsn);
    types::model::Pgsql model(*pool, "bench-admin-password");
    if (auto err = model.InitDatabase()) {
      std::fprintf(stderr, "%s\n", err.String().c_str());
      status = 1;
    } else {
      long failures = 0;
      // Two rounds each, interleaved, so that a passing load on the machine hits both.
      double ours = 0, reference = 0;
      // With the default 10 s this makes four runs of 5 s, alternating, and each total is the mean
      // of its two rates.
      for (int round = 0; round < 2; ++round) {
        ours += PutEvents(model, seconds / 2, failures) / 2;
        reference += PgBench(dsn, seconds / 2) / 2;
      }
      std::printf("events stored per second, %d concurrent callers, %.0f s each\n", kCallers,
                  seconds);
      std::printf("  PutEvent (pool of %d connections): %8.0f /s%s\n", (*pool)->MaxConnections(),
                  ours, failures ? util::Sprintf(" (%d failed)", failures).c_str() : "");
      std::printf("  pgbench, same INSERT, %d clients:   %8.0f /s\n", kCallers, reference);
      // Guarded for a pgbench that reported nothing, where reference stays 0.
      std::printf("  ratio: %.2f (goal >= 0.6)\n", reference > 0 ? ours / reference : 0.0);
    }
  }
  (void)(*admin)->Exec(db::After(std::chrono::seconds(60)),
                       "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  return status;
}
