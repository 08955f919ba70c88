#include "api/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>

#include "recovery/recovery.h"

namespace velmor::api {
namespace {

// Socket work is short; two threads keep one slow handler from stalling the rest.
constexpr int kIOThreads = 2;

}  // namespace

boost::asio::io_context& SharedIO() {
  static auto* ioc = [] {
    auto* c = new boost::asio::io_context(kIOThreads);
    for (int i = 0; i < kIOThreads; ++i) {
      recovery::Go(recovery::Guard::kRecover, "http-io", [c] {
        auto work = boost::asio::make_work_guard(*c);
        // A fault in one handler is logged by the guard; the thread goes on serving the rest.
        for (bool done = false; !done;) {
          recovery::Recover([&] {
            c->run();
            done = true;
          });
        }
      });
    }
    return c;
  }();
  return *ioc;
}

}  // namespace velmor::api
