/*
 * Checks the metrics page: HTTP request counters, a millisecond response histogram with fixed
 * bounds, figures read from registered sources each time the page is exposed, and whether promtool
 * accepts the text format. Each test calls Init first. The source callbacks are cleared at the end
 * of the test that sets them, because they capture that test's locals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "metrics/metrics.h"

namespace velmor::metrics {
namespace {

using namespace std::chrono_literals;

// The appended newline makes the match end at the line's end, so an expected value of 1 cannot
// match a line ending in 10.
bool Contains(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, HistogramInMillisecondsWithFixedBounds) {
  Init();
  AddHTTPRequest("/v1/scheme/circle/{circle_id}");
  AddHTTPResponse("/v1/hist", 200, 250ms);  // 250 ms lies above the top bound 10
  AddHTTPResponse("/v1/hist", 200, 50us);   // 0.05 ms: in the 0.1 bucket
  const std::string text = Expose();
  const std::string labels = "path=\"/v1/hist\",status_code=\"200\"";
  EXPECT_TRUE(Contains(
      text, "mt_template_http_api_request_counter{path=\"/v1/scheme/circle/{circle_id}\"} 1"));
  EXPECT_TRUE(Contains(
      text, "mt_template_http_api_response_duration_bucket{" + labels + ",le=\"0.01\"} 0"));
  EXPECT_TRUE(
      Contains(text, "mt_template_http_api_response_duration_bucket{" + labels + ",le=\"0.1\"} 1"));
  EXPECT_TRUE(
      Contains(text, "mt_template_http_api_response_duration_bucket{" + labels + ",le=\"10\"} 1"));
  EXPECT_TRUE(Contains(
      text, "mt_template_http_api_response_duration_bucket{" + labels + ",le=\"+Inf\"} 2"));
  // The sum is kept in milliseconds: 250 + 0.05 = 250.05.
  EXPECT_TRUE(Contains(text, "mt_template_http_api_response_duration_sum{" + labels + "} 250.05"));
  EXPECT_TRUE(Contains(text, "mt_template_http_api_response_counter{" + labels + "} 2"));
}

TEST(Metrics, SourcesAreReadAtScrapeTime) {
  Init();
  int scrapes = 0;
  SetCircleStatsSource([&] {
    ++scrapes;
    CircleStats s;
    s.circle_id = "ring\"1";
    s.commands_sent = 7;
    s.last_poll_cycle = 1500ms;
    return std::vector<CircleStats>{s};
  });
  SetProcessStatsSource([] {
    ProcessStats s;
    s.events_stored = 3;
    s.bus_dropped = 1;
    s.log_lines_dropped = 4;
    s.log_rows_lost = 5;
    return s;
  });
  const std::string text = Expose();
  // The circle source is called once per circle metric family on each scrape, which is seven calls
  // here, not one per page.
  EXPECT_EQ(scrapes, 7);  // once per circle family
  EXPECT_TRUE(Contains(text, "mt_template_circle_commands_sent_total{circle_id=\"ring\\\"1\"} 7"));
  EXPECT_TRUE(Contains(text, "mt_template_circle_poll_cycle_seconds{circle_id=\"ring\\\"1\"} 1.5"));
  EXPECT_TRUE(Contains(text, "mt_template_events_stored_total 3"));
  EXPECT_TRUE(Contains(text, "mt_template_bus_handovers_dropped_total 1"));
  EXPECT_TRUE(Contains(text, "mt_template_log_lines_dropped_total 4"));
  EXPECT_TRUE(Contains(text, "mt_template_log_rows_lost_total 5"));
  // Clears both sources, because the circle lambda refers to this test's local scrapes.
  SetCircleStatsSource({});
  SetProcessStatsSource({});
}

// The page parses as the text format; only the fixed names of the four HTTP
// and guard metrics may draw naming remarks.
TEST(Metrics, PromtoolAcceptsThePage) {
  // Skips the test when promtool is not on the PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing";
  Init();
  AddPanic();
  AddHTTPResponse("/v1/login", 401, 1s);
  const std::string file = ::testing::TempDir() + "metrics.txt";
  std::ofstream(file) << Expose();
  const std::string out = file + ".out";
  // Output and errors go to a file so they can be filtered line by line.
  const int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string line, remarks;
  while (std::getline(in, line)) {
    // Drops promtool's remarks about the HTTP and panic metric names; any other line left over
    // fails the test.
    if (line.find("http_api_") == std::string::npos &&
        line.find("panic_counter") == std::string::npos) {
      remarks += line + "\n";
    }
  }
  // Exit code 3 is accepted alongside 0; the remarks left after filtering must still be empty.
  EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3)) << rc << remarks;
  EXPECT_EQ(remarks, "");
  EXPECT_TRUE(Contains(Expose(), "mt_template_panic_counter 1"));
}

}  // namespace
}  // namespace velmor::metrics
