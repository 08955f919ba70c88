#include "api/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "logging/channel_hook.h"
#include "logging/registry.h"
#include "metrics/metrics.h"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;

class Answer : public request::ResponseWriter {
 public:
  void SetHeader(std::string, std::string) override {}
  verrors::Error Write(int status, std::string_view) override {
    status_ = status;
    return {};
  }
  bool Written() const override { return status_ != 0; }
  int status_ = 0;
};

// The count of the session check's refusals for `reason` on the metrics page.
double Refused(std::string_view reason) {
  const std::regex line("mt_template_session_rejected_total\\{reason=\"" + std::string(reason) +
                        "\"\\} ([0-9.e+]+)");
  std::smatch m;
  const std::string page = metrics::Expose();
  return std::regex_search(page, m, line) ? std::stod(m[1]) : 0;
}

// Requests without a valid token sent as fast as threads can: every one is
// refused and counted, but the main log gets one line per kind, and a worker
// that logs meanwhile (a poll reporting a device) is never held, even with
// the live log queue full and nobody reading it.
TEST(SessionCheck, FloodOfBadTokensIsCountedNotLoggedLineByLine) {
  metrics::Init();
  auto& log = logging::Main();
  log.SetLevel(logging::Level::kDebug);
  std::mutex mu;
  std::map<std::string, int> lines;  // by message
  log.SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    for (const char* m : {"Auth token not found", "Unable to parse JWT", "status polled"}) {
      if (line.find(m) != std::string_view::npos) ++lines[m];
    }
  });
  // A live log queue that nobody reads.
  log.AddHook(
      std::make_shared<logging::ChannelHook>(std::make_shared<util::Channel<logging::Entry>>(16)));

  const double no_token_before = Refused("no_token");
  const double bad_token_before = Refused("bad_token");
  constexpr int kThreads = 4, kRequests = 2000;
  std::atomic<int> refused{0};
  auto flood = std::async(std::launch::async, [&] {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          request::HttpRequest r;
          r.target = "/v1/scheme";
          if ((t + i) % 2) r.headers.push_back({"Authorization", "Bearer not.a.token"});
          Answer w;
          if (!MiddlewareSessionToken(w, r) && w.status_ == 403) ++refused;
        }
      });
    }
  });
  auto poll = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) log.WithField("device_addr", i).Debug("status polled");
  });
  ASSERT_EQ(poll.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(flood.wait_for(60s), std::future_status::ready);
  log.SetOutput([](std::string_view) {});

  EXPECT_EQ(refused.load(), kThreads * kRequests);
  EXPECT_EQ(Refused("no_token") - no_token_before, kThreads * kRequests / 2);
  EXPECT_EQ(Refused("bad_token") - bad_token_before, kThreads * kRequests / 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines["status polled"], 100);
  // One line per interval and kind; a slow machine may cross one interval.
  EXPECT_GE(lines["Auth token not found"], 1);
  EXPECT_LE(lines["Auth token not found"], 2 + 60 / kRefusalLogInterval.count());
  EXPECT_GE(lines["Unable to parse JWT"], 1);
  EXPECT_LE(lines["Unable to parse JWT"], 2 + 60 / kRefusalLogInterval.count());
}

}  // namespace
}  // namespace velmor::api
