/*
 * Tests the request layer. A Request wraps a ResponseWriter and the parsed HttpRequest, and its
 * Finish calls write the answer, log it through the logger installed with SetLogger and report
 * route and status to the response hook. The fixture collects both into Captured, and FakeWriter
 * records what would be sent and can fail on demand. Further tests cover Value parsing, MaskToken
 * and Map's converting getters.
 */
#include "request/request.h"

#include <gtest/gtest.h>

#include <mutex>

#include "request/map.h"

namespace velmor::request {
namespace {

using namespace std::chrono_literals;

class FakeWriter : public ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  // Written turns true even when the write fails; status and body are kept only on success.
  verrors::Error Write(int s, std::string_view b) override {
    written = true;
    if (fail) return verrors::Error::Plain("broken pipe");
    status = s;
    body = b;
    return {};
  }
  bool Written() const override { return written; }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  bool written = false;
  bool fail = false;
};

struct Captured {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, int>> responses;
};

// The request layer on a captured logger at `level`, with recording hooks.
class RequestLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<logging::Logger>();
    logger->SetFormatter({});
    logger->SetOutput([this](std::string_view line) { out_.lines.emplace_back(line); });
    // At warn level only failed requests are expected to produce log lines, unless a test lowers
    // the level.
    logger->SetLevel(logging::Level::kWarn);
    logger_ = logger;
    SetLogger(logger);
    SetResponseHook([this](std::string_view route, int status, util::Duration) {
      out_.responses.emplace_back(std::string(route), status);
    });
  }
  HttpRequest Http(std::string body = {}) {
    HttpRequest r;
    r.method = "POST";
    // The query keys are out of order: the log is expected to show them sorted as a=x+y&b=2, with
    // the plus sign kept as it is.
    r.target = "/v1/scheme/circle/abc?b=2&a=x+y";
    r.route = "/v1/scheme/circle/{circle_id}";
    r.body = std::move(body);
    return r;
  }
  std::string AllLines() const {
    std::string all;
    for (const auto& l : out_.lines) all += l;
    return all;
  }
  std::shared_ptr<logging::Logger> logger_;
  Captured out_;
};

TEST_F(RequestLayer, WarnLevelLogsOnlyFailuresAndRoutesReachTheHook) {
  FakeWriter w;
  auto http = Http();
  {
    Request r(w, http);
    r.FinishJSON(200, {{"a", 1}});
  }
  FakeWriter w404;
  {
    Request r(w404, http);
    r.Finish(404, "");
  }
  EXPECT_TRUE(out_.lines.empty()) << AllLines();
  FakeWriter w500;
  {
    Request r(w500, http);
    r.FinishJSON(500, {{"message", "boom"}});
  }
  ASSERT_EQ(out_.lines.size(), 1u);
  EXPECT_NE(out_.lines[0].find("level=error"), std::string::npos) << out_.lines[0];
  EXPECT_NE(out_.lines[0].find("status=500"), std::string::npos) << out_.lines[0];
  EXPECT_NE(out_.lines[0].find("boom"), std::string::npos) << out_.lines[0];
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.body, R"({"a":1})");
  // The hook saw all three answers, each with the route template rather than the concrete target.
  ASSERT_EQ(out_.responses.size(), 3u);
  EXPECT_EQ(out_.responses[0], std::make_pair(std::string("/v1/scheme/circle/{circle_id}"), 200));
}

TEST_F(RequestLayer, LoggedBodiesLoseCredentialsAndStopAtOneMebibyte) {
  logger_->SetLevel(logging::Level::kInfo);
  struct Case {
    std::string body;
    bool logged;
  };
  // Each body is the pad wrapped in two quotes, so the sizes are 1048575 and 1048576 bytes: one
  // byte under a mebibyte is logged, exactly a mebibyte is not.
  const std::string pad_below(1048575 - 2, 'x'), pad_at(1048576 - 2, 'x');
  const Case cases[] = {{"\"" + pad_below + "\"", true}, {"\"" + pad_at + "\"", false}};
  for (const auto& c : cases) {
    out_.lines.clear();
    FakeWriter w;
    auto http = Http(c.body);
    Request(w, http).FinishOK("ok");
    ASSERT_EQ(out_.lines.size(), 1u);
    EXPECT_EQ(out_.lines[0].find("request_body") != std::string::npos, c.logged) << c.body.size();
  }
  out_.lines.clear();
  FakeWriter w;
  // Only the password value must vanish from the log; the username stays.
  auto http = Http(R"({"username":"bob","password":"s3cret"})");
  Request(w, http).FinishJSON(200, {{"token", "tok-en.value"}, {"expires", "x"}});
  const std::string all = AllLines();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("tok-en"), std::string::npos) << all;
  EXPECT_NE(all.find("bob"), std::string::npos) << all;
  EXPECT_NE(all.find("query_args=\"a=x+y&b=2\""), std::string::npos) << all;
  EXPECT_EQ(w.body, R"({"token":"tok-en.value","expires":"x"})");  // only the log copy loses it
}

TEST_F(RequestLayer, SecretBodiesAreLoggedByTheirLengthOnly) {
  logger_->SetLevel(logging::Level::kDebug);
  // Bodies whose password member cannot be found and taken out.
  for (const std::string body :
       {R"({"username":"bob","password":"s3cret-cut)", "username=bob&password=s3cret-form",
        R"({"username":"bob","password":"s3cret"} trailing)"}) {
    out_.lines.clear();
    FakeWriter w;
    auto http = Http(body);
    // With secret_body set, each of these bodies is expected in the log only as
    // request_body_length with its byte count, never as request_body.
    http.secret_body = true;
    Request(w, http).FinishBadRequest("bad");
    const std::string all = AllLines();
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_EQ(all.find("request_body="), std::string::npos) << all;
    EXPECT_NE(all.find("request_body_length=" + std::to_string(body.size())), std::string::npos)
        << all;
  }
}

TEST_F(RequestLayer, UnencodableJSONAnswers500Text) {
  FakeWriter w;
  auto http = Http();
  // Infinity has no JSON form, so encoding fails and the layer answers 500 with a plain text
  // message and no Content-Type header.
  Request(w, http).FinishJSON(200, {{"v", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("Unable to marshal response data: ")) << w.body;
  EXPECT_EQ(w.headers.count("Content-Type"), 0u);
}

TEST_F(RequestLayer, WriteFailureSkipsTheHookForJSONButNotForText) {
  FakeWriter json, text;
  json.fail = text.fail = true;
  auto http = Http();
  // A failed JSON write never reaches the response hook, while a failed text write still does, and
  // the write error is logged.
  Request(json, http).FinishJSON(200, {{"a", 1}});
  EXPECT_TRUE(out_.responses.empty());
  Request(text, http).FinishOK("x");
  EXPECT_EQ(out_.responses.size(), 1u);
  EXPECT_NE(AllLines().find("Unable to write data: broken pipe"), std::string::npos);
}

TEST(RequestValue, MustBool) {
  // Only "1", "t", "TRUE" and "True" read as true; "yes", mixed case like "tRUE", empty text and
  // "0" all read false.
  const std::pair<const char*, bool> cases[] = {{"1", true},    {"t", true},    {"TRUE", true},
                                                {"True", true}, {"yes", false}, {"tRUE", false},
                                                {"", false},    {"0", false}};
  for (const auto& [text, want] : cases) EXPECT_EQ(Value(text).MustBool(), want) << text;
}

TEST(RequestValue, MustTime) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // A date alone means midnight UTC with a zero offset; a bare integer is Unix seconds, so "60" is
  // 60,000,000,000 ns; a full timestamp keeps all nine fraction digits.
  EXPECT_EQ(Value("2024-03-01").MustTime().Point(), sys_days(2024y / March / 1));
  EXPECT_EQ(Value("2024-03-01").MustTime().OffsetSeconds(), 0);
  EXPECT_EQ(Value("60").MustTime().UnixNano(), 60'000'000'000);
  EXPECT_EQ(Value("2024-03-01T10:00:00.123456789+03:00").MustTime().UnixNano() % 1'000'000'000,
            123456789);
  // "0", words, empty text, an impossible date and trailing garbage all give the zero time rather
  // than an error.
  for (const char* zero : {"0", "yesterday", "", "2024-02-30", "12abc"}) {
    EXPECT_TRUE(Value(zero).MustTime().IsZero()) << zero;
  }
}

TEST(RequestMask, TokenOfStreamPathsIsHidden) {
  // Only paths under /v1/ws/events/ and /v1/ws/logs/ are masked: everything after that prefix up
  // to the query becomes {token}, even across several segments, and a near prefix like /v1/wsx is
  // left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/ws/events/eyJ.abc.def", "/v1/ws/events/{token}"},
      {"/v1/ws/logs/eyJ.abc.def?lang=ru", "/v1/ws/logs/{token}?lang=ru"},
      {"/v1/ws/logs/a/b", "/v1/ws/logs/{token}"},
      {"/v1/scheme", "/v1/scheme"},
      {"/v1/wsx/events/tok", "/v1/wsx/events/tok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskToken(in), want) << in;
}

TEST(RequestMap, ConvertingGetters) {
  Map m;
  m.AddMap({{"i", std::int64_t{42}},
            {"f", -2.75},
            {"b", true},
            {"s", std::string("17")},
            {"w", std::string("True")},
            {"d", util::Duration(90s)},
            {"t", util::Time(util::Time::TimePoint(std::chrono::seconds(0)), 0)}});
  // GetInt truncates -2.75 toward zero to -2 and reads "True" as 1, but gives 0 for durations,
  // times and missing keys; GetString gives "" for a bool and formats 90s as 1m30s.
  const std::tuple<const char*, std::int64_t, std::string> cases[] = {
      {"i", 42, "42"},
      {"f", -2, "-2.75"},
      {"b", 1, ""},
      {"s", 17, "17"},
      {"w", 1, "True"},
      {"d", 0, "1m30s"},
      {"t", 0, "1970-01-01T00:00:00Z"},
      {"missing", 0, ""},
  };
  for (const auto& [key, i, s] : cases) {
    EXPECT_EQ(m.GetInt(key), i) << key;
    EXPECT_EQ(m.GetString(key), s) << key;
  }
}

}  // namespace
}  // namespace velmor::request
