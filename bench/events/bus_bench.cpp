// Events per second through the bus into PostgreSQL: publishers hand alarms
// to the bus as fast as it takes them, the "logger" consumer and one reading
// consumer get each, and the clock stops when the last one is stored. Run
// once writing row by row and once in batches, in the same run.
//
//   events_bus_bench [dsn] [events]     the DSN defaults to $VELMOR_TEST_DSN
// A database of its own is created on that server and dropped at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "events/bus.h"
#include "types/event.h"
#include "types/model/pgsql.h"
#include "util/format.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPublishers = 4;

// What one Run reports: the storage rate, the events the reading consumer received, and the bus's
// own counters at the end.
struct Figures {
  double per_second = 0;
  std::uint64_t consumer_got = 0;
  events::BusStats stats;
};

// Publishes `count` alarms from kPublishers threads and waits until the bus counts every one as
// stored or lost. The rate covers both publishing and storing, from the first publish to that
// moment. The store's backlog is sized to `count`, and `batch` caps the rows per write.
Figures Run(const std::shared_ptr<types::model::DataModel>& model, long count, std::size_t batch) {
  logging::Logger log;
  log.SetOutput([](std::string_view) {});
  events::BusOptions options;
  options.store.batch = batch;
  options.store.backlog = static_cast<std::size_t>(count);
  events::Bus bus(log, options);
  auto consumer = std::make_shared<types::Consumer>("event_front_bench");
  std::atomic<std::uint64_t> got{0};
  // Declared after the bus and the consumer, so it is stopped and joined before they are
  // destroyed. The 20 ms receive timeout lets it see the stop request.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (consumer->Queue().Receive(std::chrono::milliseconds(20)).status ==
          util::ChannelStatus::kOk)
        ++got;
    }
  });
  bus.AddEventConsumer(consumer);
  bus.Start(model);

  const auto start = Clock::now();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      // Publisher p takes indices p, p+4, p+8 and so on, so the four publishers cover 0..count-1
      // once each; device IDs cycle through 1..32.
      for (long i = p; i < count; i += kPublishers) {
        auto e = std::make_shared<types::Event>();
        e->Time = util::Time::Now();
        e->Type = "alarm";
        e->Message = "Alarm state";
        e->CircleID = "ring-1";
        e->DeviceID = static_cast<std::uint8_t>(i % 32 + 1);
        e->PortID = 1;
        bus.Publish(std::move(e));
      }
    });
  }
  for (auto& t : publishers) t.join();
  // Stored plus lost, not stored alone: a lost event would otherwise keep this loop waiting.
  while (bus.Stats().events_stored + bus.Stats().events_lost < static_cast<std::uint64_t>(count)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Figures f;
  f.per_second =
      static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  // A short grace period lets the reader take events still queued before its count is read. The
  // figure is not required to equal count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.consumer_got = got.load();
  f.stats = bus.Stats();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("VELMOR_TEST_DSN");
  const std::string admin_dsn = argc > 1 ? argv[1] : (env ? env : "");
  // 20000 events by default, and both batch sizes use this count.
  const long count = argc > 2 ? std::atol(argv[2]) : 20000;
  if (admin_dsn.empty()) {
    std::fprintf(stderr, "usage: %s DSN [events] (or set VELMOR_TEST_DSN)\n", argv[0]);
    return 2;
  }
  auto admin = db::Pool::Open(
      admin_dsn, {.max_connections = 1, .timeout = std::chrono::seconds(60), .setup = {}});
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().String().c_str());
    return 1;
  }
  const std::string name = util::Sprintf("velmor_bench_%d", ::getpid());
  if (auto err = (*admin)->Exec(db::After(std::chrono::seconds(60)), "CREATE DATABASE " + name)) {
    std::fprintf(stderr, "%s\n", err.String().c_str());
    return 1;
  }
  int status = 0;
  {
    // The pool and the model live in this block so they close before the database is dropped.
    auto pool = db::Pool::Open(admin_dsn + " dbname=" + name);
    auto model = std::make_shared<types::model::Pgsql>(*pool, "bench-admin-password");
    if (auto err = model->InitDatabase()) {
      std::fprintf(stderr, "%s\n", err.String().c_str());
      status = 1;
    } else {
      std::printf("%ld events through the bus into PostgreSQL, %d publishers\n", count,
                  kPublishers);
      // Batch 1 writes row by row and 100 writes in batches. Both runs store into the same
      // database, so the second run adds to the first run's rows.
      for (std::size_t batch : {std::size_t{1}, std::size_t{100}}) {
        const auto f = Run(model, count, batch);
        std::printf(
            "  up to %3zu rows a write: %8.0f events/s stored; consumer got %llu, "
            "bus hand-overs dropped %llu, lost %llu\n",
            batch, f.per_second, static_cast<unsigned long long>(f.consumer_got),
            static_cast<unsigned long long>(f.stats.handovers_dropped),
            static_cast<unsigned long long>(f.stats.events_lost));
      }
    }
  }
  (void)(*admin)->Exec(db::After(std::chrono::seconds(60)),
                       "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  return status;
}
