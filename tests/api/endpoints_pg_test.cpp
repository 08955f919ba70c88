// The scheme, device, history, stream and service endpoints through the real
// binary on a loopback port, with a velmorsim ring and the test database.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "api/http_client.h"
#include "api/ws_client.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "util/json.h"
#include "velmorsim/sim_process.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = util::Json;

// Runs the API service binary against the test database and a simulated two-port ring, then drives
// its HTTP and WebSocket endpoints and checks status codes, error types and messages.
// SetUpTestSuite builds everything once: a fake date on PATH, the service with a generated config,
// an admin token, a user without rights, the simulator, and the circle with devices 5 and 7 found
// and switched on. Any failure becomes setup_error_, which SetUp asserts on before every test. All
// tests share that one service, ring and journal through static fields, so ServiceMode ends with
// the circle and both devices on again, and DateTimeAndLogLevels sets the HTTP level back to info.
// Call is the single request path; it adds the bearer token and a JSON content type.
constexpr const char* kAdminPassword = "endpoints-admin-pass";
constexpr const char* kCircle = "ring.a";
// Short, so that the search over silent addresses stays quick.
constexpr std::int64_t kPortTimeoutNs = 20'000'000;

// Polls cond every 100 ms until the limit passes, then checks once more after the deadline, so a
// condition that turns true during the last sleep still counts. With the default 30 s that is
// about 300 polls.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The loopback address of this run's converters: port 80 there is ours.
const std::string& Host() {
  // The last octet is 2 + pid % 250, so it lies in 2..251; for example, pid 1253 gives 5. Runs
  // with different pids usually get different addresses, and so different port-80 pages.
  static const std::string host = "127.0.0." + std::to_string(2 + ::getpid() % 250);
  return host;
}

// True only if a TCP connect to host:port succeeds right now; a refused or unreachable address
// gives false. The socket is closed either way.
bool Listening(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Takes the digits after the last colon, so an address ending in ":4001" gives 4001. Text after
// the colon that is not a number makes stoi throw.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Builds a circle request whose first port has role 3 and second role 2, both on this run's Host()
// and both using the 20 ms kPortTimeoutNs. max_devices_count 0 comes back from the service as 254,
// as SchemeShortAndOptionsForms checks.
Json CircleBody(const std::string& id, int p1, int p2, bool enabled = true) {
  auto port = [](int p, int role) {
    return Json{
        {"addr", Host() + ":" + std::to_string(p)}, {"timeout", kPortTimeoutNs}, {"type", role}};
  };
  return Json{{"id", id},
              {"type", "tcp-server"},
              {"description", "test ring"},
              {"ports", Json::array({port(p1, 3), port(p2, 2)})},
              {"max_devices_count", 0},
              {"enabled", enabled},
              {"update_period", 60'000'000'000LL},
              {"status_update_period", 200'000'000LL},
              {"restore_broken_period", 60'000'000'000LL}};
}

class Endpoints : public ::testing::Test {
 protected:
  // A failure here must fail every test: gtest would report the suite's
  // tests as skipped, and ctest would count them so.
  static void SetUpTestSuite() {
    // Without a database setup_error_ stays empty, so the assertion in SetUp does not fire on it,
    // and VELMOR_REQUIRE_DATABASE alone decides what happens to each test.
    if (TestDatabase::Get()) setup_error_ = StartServiceAndRing();
  }
  // Returns an empty string on success, or the first failure's text, often with the response body
  // or service log; each step returns at once so later steps never run on a half-built setup.
  static std::string StartServiceAndRing() {
    // A fake date first on the search path: it records its arguments.
    dir_ = fs::temp_directory_path() / ("velmor-endpoints-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    // The script appends its arguments to date.args and exits 0, except that a second argument
    // equal to the trigger date text makes it print an error and exit 3. DateTimeAndLogLevels uses
    // the exit code to get a system failure.
    std::ofstream(dir_ / "bin/date")
        << "#!/bin/sh\necho \"$@\" >> \"" << (dir_ / "date.args").string()
        << "\"\n[ \"$2\" = \"1 Jan 1999 00:00:00\" ] && { echo no clock; exit 3; }\nexit 0\n";
    // owner_all makes the script executable. PATH is prepended before the Service is built, so the
    // date the service runs is this script, which date.args bears out.
    fs::permissions(dir_ / "bin/date", fs::perms::owner_all);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    port_ = FreePort();
    const std::string config =
        "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(port_) +
        "\"\n[auth]\nsecret = \"endpoints-secret\"\nadmin_password = \"" + kAdminPassword +
        "\"\n[db]\ndsn = \"" + TestDatabase::Get()->DSN() + "\"\ntimeout = \"20s\"\n";
    service_ = new Service({"-config", "site"}, {{"site.toml", config}});
    // The service counts as up only once this line appears in its stderr within 60 s; otherwise
    // its whole stderr becomes the setup error.
    if (!service_->WaitForStderr("HTTP API server started", 60s)) return service_->Stderr();
    token_ = Login("admin", kAdminPassword);
    if (token_.empty()) return "admin cannot log in";
    // An operator without any right.
    auto g = Call("POST", "/v1/groups", Json{{"name", "nobodies"}}.dump());
    // The new group's id from this response is put into the user request, so the user belongs to a
    // group that was given no rights.
    if (g.status != 200) return "group: " + g.body;
    auto u = Call("POST", "/v1/users",
                  Json{{"name", "nobody"},
                       {"password", "nobody-pass"},
                       {"group_id", Json::parse(g.body)["id"]},
                       {"enabled", true}}
                      .dump());
    if (u.status != 200) return "user: " + u.body;
    // nobody_ is later used to check that a stream request without rights gets 403.
    nobody_ = Login("nobody", "nobody-pass");
    if (nobody_.empty()) return "nobody cannot log in";

    // velmorsim listens before the circle exists, so the first ring check
    // finds the ring whole. Its converter page is on port 80 of a loopback
    // address of this run, where the service looks for it; when that port is
    // taken, whatever serves it stands in.
    const std::vector<std::string> ring = {
        "--tcp-server", Host() + ":0", "--tcp-server", Host() + ":0", "--control", "127.0.0.1:0",
        "--latency",    "1ms",         "--device",     "5:T1",        "--device",  "7:S1"};
    auto with_page = ring;
    with_page.insert(with_page.end(), {"--web", Host() + ":80"});
    // The first attempt also serves the converter page on port 80; when that start fails, the ring
    // starts again without the page.
    sim_ = new sim::testing::SimProcess(with_page);
    if (!sim_->ready()) {
      delete sim_;
      sim_ = new sim::testing::SimProcess(ring);
    }
    if (!sim_->ready()) return "velmorsim did not start";
    // Both TCP ports were asked for as ":0", so the ports really bound are read back from the
    // simulator.
    p1_ = PortOf(sim_->PortAddr(0));
    p2_ = PortOf(sim_->PortAddr(1));
    // Creating the circle answers 204 with an empty body; any other status fails setup with the
    // body.
    auto r = Call("POST", "/v1/scheme/circle", CircleBody(kCircle, p1_, p2_).dump());
    if (r.status != 204) return "circle: " + r.body;
    // The new circle's own search over 1..254 takes half a minute before it
    // reconciles its table; a short search beside it has both devices in
    // seconds.
    if (auto r = Call("GET", std::string("/v1/scheme/circle/") + kCircle + "/update?begin=1&end=8");
        r.status != 204) {
      return "search: " + r.body;
    }
    // Waits up to 60 s for the scheme to list exactly two devices, 5 and 7, which are the two
    // addresses the simulator was given.
    if (!WaitUntil([] { return Devices(kCircle).size() == 2; }, 60s)) {
      return "discovery did not find both devices:\n" + service_->Stderr();
    }
    // Found devices stay off until an operator switches them on.
    for (const char* d : {"5", "7"}) {
      // The full device ID is the circle ID, a dot and the address, for example ring.a.5.
      auto on = Call("GET", std::string("/v1/service/mode/enable/device/") + kCircle + "." + d);
      if (on.status != 204) return "enable device " + std::string(d) + ": " + on.body;
    }
    return {};
  }
  // Runs once after all tests, whether setup succeeded or not; each pointer is checked or deleted
  // so a partial setup still tears down.
  static void TearDownTestSuite() {
    // The service's log tells why, when something failed.
    if (service_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      const auto log = service_->Stderr();
      // Keeps only the tail: a 100000-byte log prints from offset 34464, while a log of at most
      // 65536 bytes prints whole.
      std::cerr << "--- service log (last 64 KiB) ---\n"
                << log.substr(log.size() > 65536 ? log.size() - 65536 : 0) << "\n";
    }
    delete sim_;
    sim_ = nullptr;
    delete service_;
    service_ = nullptr;
    // Removes the fake date and its date.args along with the directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Runs before each test, so every test fails with the same setup error rather than being
  // reported as skipped.
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // token defaults to the admin's; passing an empty token sends no Authorization header, as Login,
  // /metrics and the non-upgrade stream request need.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::string& body = {}, std::vector<std::string> headers = {},
                           const std::string& token = token_) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    // The default JSON type is added only for a non-empty body and only when the caller gave no
    // header starting exactly with "Content-Type", so the tests' text/plain, multipart and charset
    // headers go through unchanged.
    if (!body.empty() && std::none_of(headers.begin(), headers.end(), [](const auto& h) {
          return h.starts_with("Content-Type");
        })) {
      headers.push_back("Content-Type: application/json");
    }
    // A fresh client per request, so no connection state carries between calls.
    HttpClient c(port_);
    return c.Do(method, target, body, headers);
  }
  static std::string Login(const std::string& user, const std::string& password) {
    auto r =
        Call("POST", "/v1/login", Json{{"username", user}, {"password", password}}.dump(), {}, "");
    // An empty string means login failed; setup uses that as its failure signal.
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : "";
  }
  // Parses without throwing; a body that is not JSON yields a value that is neither object nor
  // array, which the helpers below check for.
  static Json Body(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }
  // The device table of a circle in the scheme, keyed by address.
  static Json Devices(const std::string& circle) {
    // Gives an empty object when the scheme is not an object, has no circles, or lacks this
    // circle, so callers can index and use value() without extra checks.
    const auto scheme = Body(Call("GET", "/v1/scheme"));
    const auto& circles =
        scheme.is_object() ? scheme.value("circles", Json::object()) : Json::object();
    if (!circles.contains(circle)) return Json::object();
    return circles[circle].value("devices", Json::object());
  }
  static std::string ErrorMessage(const HttpResponse& r) {
    const auto j = Body(r);
    // Falls back to the raw body when it is not a JSON object, which lets tests compare plain-text
    // error bodies too.
    return j.is_object() ? j.value("message", "") : r.body;
  }
  static std::string ErrorType(const HttpResponse& r) {
    const auto j = Body(r);
    return j.is_object() ? j.value("error_type", "") : "";
  }
  // Journal entries with that action.
  static Json Journal(const std::string& action) {
    // Only spaces are encoded, so "clear events" becomes "clear%20events"; the actions used here
    // contain no other characters that need encoding.
    std::string query;
    for (char c : action) query += c == ' ' ? std::string("%20") : std::string(1, c);
    auto r = Call("GET", "/v1/logs/users?action=" + query);
    // A non-200 answer is recorded as a failure of the calling test, and the empty array returned
    // then makes its emptiness check fail as well.
    EXPECT_EQ(r.status, 200);
    const auto j = Body(r);
    return j.is_array() ? j : Json::array();
  }
  static Json SimControl(const Json& cmd) { return sim_->Control(cmd); }
  // The stream's token travels in the path, not in a header, so Call is given an empty token when
  // it requests these targets.
  static std::string WsTarget(const std::string& stream, const std::string& token = token_) {
    return "/v1/ws/" + stream + "/" + token;
  }

  // Shared by every test: the service and simulator live from SetUpTestSuite to TearDownTestSuite,
  // port_ is the API port, p1_ and p2_ are the ring's ports, token_ is the admin's and nobody_
  // belongs to the user without rights.
  static inline Service* service_ = nullptr;
  static inline sim::testing::SimProcess* sim_ = nullptr;
  static inline int port_ = 0, p1_ = 0, p2_ = 0;
  static inline fs::path dir_;
  static inline std::string token_, nobody_;
  static inline std::string setup_error_;
};

TEST_F(Endpoints, SchemeShortAndOptionsForms) {
  const auto full = Body(Call("GET", "/v1/scheme"));
  // The full scheme lists device commands but no options; the short form below must drop the
  // commands as well.
  const auto device = full["circles"][kCircle]["devices"]["5"];
  EXPECT_TRUE(device.contains("commands"));
  EXPECT_FALSE(device.contains("options"));
  const auto brief = Body(Call("GET", "/v1/scheme?short=1"));
  for (const auto& [addr, d] : brief["circles"][kCircle]["devices"].items()) {
    EXPECT_FALSE(d.contains("commands")) << addr;
  }
  auto one = Call("GET", std::string("/v1/scheme/circle/") + kCircle);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Body(one)["max_devices_count"], 254);  // 0 in the request
  auto missing = Call("GET", "/v1/scheme/circle/nope");
  // An unknown circle is a 400 with the ID quoted in the message.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorMessage(missing), "circle with ID='nope' not found");
}

TEST_F(Endpoints, CircleRequestsThatFail) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string type;
    std::string message;
  } cases[] = {
      {"not JSON", "{", 400, "parse data error", ""},
      {"port without address",
       [] {
         auto b = CircleBody(kCircle, p1_, p2_);
         // An empty address and a missing second port must give the same type and message.
         b["ports"][1]["addr"] = "";
         return b.dump();
       }(),
       400, "wrong circle port type", "Port 2 not found"},
      {"port absent",
       [] {
         auto b = CircleBody(kCircle, p1_, p2_);
         b["ports"].erase(1);
         return b.dump();
       }(),
       400, "wrong circle port type", "Port 2 not found"},
      {"address without port",
       [] {
         auto b = CircleBody(kCircle, p1_, p2_);
         b["ports"][0]["addr"] = "127.0.0.1";
         return b.dump();
       }(),
       400, "wrong circle port type",
       "Port addr is not IP address with port as (ip:port) 127.0.0.1"},
  };
  // Copied into a vector so cases built at run time can be appended.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // IDs that no route could name again: refused before anything is touched.
  for (const std::string& id :
       {std::string(), std::string("a/b"), std::string("a b"), std::string(101, 'c')}) {
    // The expected message quotes at most 100 characters, so the 101-character ID is shown with
    // 100.
    all.push_back({"circle ID '" + id + "'", CircleBody(id, p1_, p2_).dump(), 400,
                   "parse data error",
                   "circle ID must be 1 to 100 characters of A-Z, a-z, 0-9, '.', '_' and '-': '" +
                       id.substr(0, 100) + "'"});
  }
  // A host where nothing serves a page (unless something listens on port 80 of every address).
  const std::string pageless = "127.255.255.254";
  // This case is added only when nothing answers on port 80 there, since any page would make the
  // request valid.
  if (!Listening(pageless, 80)) {
    auto b = CircleBody(kCircle, p1_, p2_);
    b["type"] = "tcp-client";
    b["ports"][0]["addr"] = pageless + ":4001";
    all.push_back({"converter without web page", b.dump(), 400, "wrong circle port type",
                   "Port addr is not responding by HTTP " + pageless});
  }
  for (const auto& c : all) {
    auto r = Call("POST", "/v1/scheme/circle", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorType(r), c.type) << c.name;
    // The "not JSON" case has no expected message, so only its status and type are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(ErrorMessage(r), c.message) << c.name;
    }
  }
  // A refused replacement leaves the running circle polling its devices.
  const auto before = Devices(kCircle)["5"].value("status_updated_at", "");
  EXPECT_TRUE(WaitUntil(
      [&] { return Devices(kCircle)["5"].value("status_updated_at", "") != before; }, 10s));
  const auto circles = Body(Call("GET", "/v1/scheme?short=1")).value("circles", Json::object());
  // None of the refused IDs may have created a circle.
  for (const std::string id : {"", "a/b", "a b"}) EXPECT_FALSE(circles.contains(id)) << id;
  auto del = Call("DELETE", "/v1/scheme/circle/nope");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(ErrorMessage(del), "circle with ID='nope' not found");
}

TEST_F(Endpoints, ReplacedCircleKeepsItsSwitchAndDeviceRemovalWraps) {
  // A second ring: created, switched off, replaced with enabled true, device removed, deleted.
  sim::testing::SimProcess sim({"--tcp-server", Host() + ":0", "--tcp-server", Host() + ":0",
                                "--latency", "1ms", "--device", "44:generic"});
  ASSERT_TRUE(sim.ready());
  // This ring has its own ports, so circle "b" does not disturb ring.a.
  const int q1 = PortOf(sim.PortAddr(0)), q2 = PortOf(sim.PortAddr(1));
  ASSERT_EQ(Call("POST", "/v1/scheme/circle", CircleBody("b", q1, q2).dump()).status, 204);
  // A search of 40..50 of its own finds the device before the circle's own 1..254 would.
  EXPECT_EQ(Call("GET", "/v1/scheme/circle/b/update?begin=40&end=50").status, 204);
  ASSERT_TRUE(WaitUntil([] { return Devices("b").contains("44"); }, 60s));
  ASSERT_EQ(Call("GET", "/v1/service/mode/disable/circle/b").status, 204);
  // The replacement asks for enabled true, yet the GET below must still show the circle off.
  ASSERT_EQ(Call("POST", "/v1/scheme/circle", CircleBody("b", q1, q2, true).dump()).status, 204);
  EXPECT_FALSE(Body(Call("GET", "/v1/scheme/circle/b")).value("enabled", true));
  EXPECT_FALSE(Journal("circle create or update").empty());
  // The replacement searches its ring afresh.
  EXPECT_EQ(Call("GET", "/v1/scheme/circle/b/update?begin=40&end=50").status, 204);
  ASSERT_TRUE(WaitUntil([] { return Devices("b").contains("44"); }, 60s));

  EXPECT_EQ(Call("DELETE", "/v1/scheme/circle/nope/delete/44").status, 400);
  // 45 is in range but holds no device on this ring.
  auto none = Call("DELETE", "/v1/scheme/circle/b/delete/45");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ErrorMessage(none), "device with given ID not found in connection");
  EXPECT_EQ(Call("DELETE", "/v1/scheme/circle/b/delete/300").status, 204);  // 300 is address 44
  EXPECT_FALSE(Devices("b").contains("44"));

  // The simulator of this test is stopped at the end of the test, after its circle is already
  // gone.
  ASSERT_EQ(Call("DELETE", "/v1/scheme/circle/b").status, 204);
  EXPECT_EQ(Call("GET", "/v1/scheme/circle/b").status, 400);
  EXPECT_FALSE(Journal("circle delete").empty());
}

TEST_F(Endpoints, OperatorData) {
  const std::string base = std::string("/v1/scheme/device_info/circle/") + kCircle;
  const std::string info = Json{
      {"device_id", "x"},
      {"device_type", "x"},
      {"tag", "T-1"},
      {"description", "north fence"},
      {"enabled", false}}.dump();
  // An explicit text/plain header suppresses Call's default, so the service sees the wrong type.
  auto wrong_type = Call("POST", base, info, {"Content-Type: text/plain"});
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(ErrorMessage(wrong_type), "unexpected content-type: text/plain");
  auto bad = Call("POST", base, "{nope");
  EXPECT_EQ(bad.status, 400);
  // This error is plain text rather than JSON, so the raw body is compared.
  EXPECT_EQ(bad.body, "Unexpected request body");
  // Only 5 and 7 exist on the ring, so device 3 is unknown.
  EXPECT_EQ(ErrorType(Call("POST", base + "/device/3", info)), "device not found");
  ASSERT_EQ(Call("POST", base, info).status, 204);
  const auto circle = Body(Call("GET", std::string("/v1/scheme/circle/") + kCircle));
  // The description sent for the device data shows up as the circle's description.
  EXPECT_EQ(circle["description"], "north fence");
  EXPECT_TRUE(circle["enabled"].get<bool>());  // the circle's own switch stays
  EXPECT_FALSE(Journal("set device info").empty());
}

TEST_F(Endpoints, Commands) {
  auto fw = Call("GET", std::string("/v1/commands/static/") + kCircle + "/5/firmware");
  ASSERT_EQ(fw.status, 200) << fw.body;
  EXPECT_EQ(Body(fw)["request"]["command_name"], "FirmwareVersionRequest");
  auto amp = Call(
      "GET", std::string("/v1/commands/static/t/") + kCircle + "/261/amplitude/1");  // 261 is 5
  ASSERT_EQ(amp.status, 200) << amp.body;
  // in_args holds a single 0 for amplitude 1.
  EXPECT_EQ(Body(amp)["request"]["in_args"], Json::array({0}));

  const auto run =
      Json{{"circle_id", kCircle}, {"device_id", 5}, {"command_name", "FirmwareVersionRequest"}};
  auto ok = Call("POST", "/v1/commands", run.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(Journal("run command: FirmwareVersionRequest").empty());
  EXPECT_EQ(Call("POST", "/v1/commands", "[1").status, 400);
  auto set = run;
  set["command_name"] = "SetOptions";
  // A known circle and device still give 500 for this command name.
  EXPECT_EQ(Call("POST", "/v1/commands", set.dump()).status, 500);
  auto elsewhere = run;
  elsewhere["circle_id"] = "nope";
  EXPECT_EQ(Call("POST", "/v1/commands", elsewhere.dump()).status, 500);
}

TEST_F(Endpoints, OptionsReadCachedDownloadAndWriteBack) {
  const std::string path = std::string("/v1/options/") + kCircle + "/7";
  auto first = Call("GET", path);
  ASSERT_EQ(first.status, 200) << first.body;
  for (const char* key : {"timestamp", "circle_id", "api_version", "device_type", "device_id"}) {
    EXPECT_TRUE(Body(first).contains(key)) << key;
  }
  // The pause lets the clock move, so the second read must carry a timestamp different from the
  // first.
  std::this_thread::sleep_for(20ms);
  auto second = Call("GET", path);
  EXPECT_NE(Body(second)["timestamp"], Body(first)["timestamp"]);

  auto file = Call("GET", path + "?file=true");
  ASSERT_EQ(file.status, 200);
  // The download names its file after the circle and device.
  EXPECT_NE(file.Header("content-disposition").find("options_ring.a_7.json"), std::string::npos);

  EXPECT_EQ(Call("GET", std::string("/v1/options/") + kCircle + "/99").status, 400);
  EXPECT_EQ(Call("GET", "/v1/options/nope/7").status, 400);
  // Writing to an unknown circle is a 500, while reading it above is a 400.
  EXPECT_EQ(Call("POST", "/v1/options/nope/7", "{}").status, 500);
  auto charset = Call("POST", path, "{}", {"Content-Type: application/json; charset=utf-8"});
  // A charset parameter is enough to make the type unknown, so the match is on the whole header
  // value.
  EXPECT_EQ(charset.status, 400);
  EXPECT_EQ(ErrorMessage(charset), "Unknown Content-Type");
  EXPECT_EQ(ErrorType(Call("POST", path, "[1,2]")), "parse data error");

  // A reading sent back as it came is accepted.
  ASSERT_EQ(Call("POST", path, Body(second).dump()).status, 204);
  // The multipart body is built by hand: one part named "file" holding the downloaded text, closed
  // by the boundary with two trailing dashes.
  const std::string upload =
      "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"o.json\"\r\n"
      "Content-Type: application/json\r\n\r\n" +
      file.body + "\r\n--b0und--\r\n";
  auto up = Call("POST", path, upload, {"Content-Type: multipart/form-data; boundary=b0und"});
  EXPECT_EQ(up.status, 204) << up.body;
  EXPECT_FALSE(Journal("set options").empty());
  // The first 40 bytes end inside the part headers, so the form cannot be parsed; rfind at 0
  // checks that the message starts with the given prefix.
  auto cut = Call("POST", path, upload.substr(0, 40),
                  {"Content-Type: multipart/form-data; boundary=b0und"});
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(ErrorMessage(cut).rfind("unable to parse multipart form: ", 0), 0u);
}

TEST_F(Endpoints, AlarmReachesTwoStreamsHistoryAndExports) {
  WsClient a(port_, WsTarget("events"));
  WsClient b(port_, WsTarget("events"));
  // The third argument false makes this client one that never reads its stream.
  WsClient stalled(port_, WsTarget("events"), false);
  ASSERT_TRUE(a.ok() && b.ok() && stalled.ok());
  // Let the bus register the consumers, then raise and clear alarms on device 7.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(SimControl({{"cmd", "status"}, {"addr", 7}, {"values", {1}}}).value("ok", false));
  auto got_a = a.Until("\"alarm\"", 15s);
  auto got_b = b.Until("\"alarm\"", 15s);
  ASSERT_TRUE(got_a && got_b);
  // Each stream message ends with a newline.
  EXPECT_EQ(got_a->back(), '\n');
  EXPECT_EQ(Json::parse(*got_a)["device_id"], 7);
  // The client that never reads holds nobody else up.
  for (int i = 0; i < 6; ++i) {
    // Status values alternate 0, 1, 0, 1, 0, 1, and each change must reach client a within 5 s
    // even though the stalled client reads nothing.
    ASSERT_TRUE(SimControl({{"cmd", "status"}, {"addr", 7}, {"values", {i % 2 ? 1 : 0}}})
                    .value("ok", false));
    EXPECT_TRUE(a.Until("\"device_id\":7", 5s)) << i;
  }

  auto history = Call("GET", "/v1/events?lang=en");
  ASSERT_EQ(history.status, 200);
  const auto events = Body(history);
  EXPECT_TRUE(events.contains("begin"));
  ASSERT_FALSE(events["events"].empty());

  auto csv = Call("GET", "/v1/events?type=csv&lang=en");
  ASSERT_EQ(csv.status, 200);
  // The CSV export is sent with a Windows-1251 content type.
  EXPECT_EQ(csv.Header("content-type"), "text/csv; charset=windows-1251");
  EXPECT_EQ(csv.body.rfind("Number;Date/Time;Type;Connection;Device;Address;Port;Message\n", 0),
            0u);
  EXPECT_NE(csv.body.find(";alarm;ring.a;Velmor-S1;7;"), std::string::npos)
      << csv.body.substr(0, 400);
  // Without a language the texts are Russian, written in Windows-1251.
  const auto ru = Call("GET", "/v1/events?type=CSV");
  EXPECT_NE(ru.body.find(";\xD2\xF0\xE5\xE2\xEE\xE3\xE0;"), std::string::npos)
      << ru.body.substr(0, 400);
  auto html = Call("GET", "/v1/events?type=html&lang=en");
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.body.rfind("<html lang=\"en\"><head><title>", 0), 0u);
  EXPECT_TRUE(html.body.ends_with("</table></body></html>"));
  // The type match is not case-insensitive: "csv" and "CSV" give CSV, but "Csv" gives JSON.
  EXPECT_EQ(Call("GET", "/v1/events?type=Csv").Header("content-type").rfind("application/json", 0),
            0u);
}

TEST_F(Endpoints, StreamEndsWhenTheClientGoes) {
  auto streams = [] {
    // Fetched with no token, and the count is read right after the metric name: the search string
    // is 24 characters long, counting the newline and the trailing space. The result is -1 when
    // the line is absent.
    const auto page = Call("GET", "/metrics", {}, {}, "").body;
    const auto at = page.find("\nmt_template_ws_streams ");
    return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + 24);
  };
  auto logs = std::make_unique<WsClient>(port_, WsTarget("logs"));
  ASSERT_TRUE(logs->ok());
  const int open = streams();
  EXPECT_GE(open, 1);
  // A circle request makes main-log lines at info level (request lines go
  // to the HTTP logger, which has no stream); this one is refused.
  auto refused = CircleBody(kCircle, p1_, p2_);
  refused["ports"][0]["addr"] = "127.0.0.1";
  EXPECT_EQ(Call("POST", "/v1/scheme/circle", refused.dump()).status, 400);
  EXPECT_TRUE(logs->Until("\"level\"", 10s));
  // The client is dropped before it is destroyed; the gauge must then fall back by one.
  logs->Drop();
  logs.reset();
  // Its consumer leaves the bus and both of its workers end.
  EXPECT_TRUE(WaitUntil([&] { return streams() == open - 1; }, 15s)) << streams();

  // A valid token without rights is refused with 403 before any upgrade.
  EXPECT_EQ(Call("GET", WsTarget("events", nobody_), {}, {}, "").status, 403);
  EXPECT_EQ(Call("GET", WsTarget("events"), {}, {}, "").status, 400);  // not an upgrade
}

TEST_F(Endpoints, HistoryQueriesAndClearing) {
  auto warn = Call("GET", "/v1/logs/system?level=WARNING");
  ASSERT_EQ(warn.status, 200);
  // WARNING in upper case selects warning and error lines only.
  for (const auto& line : Body(warn).is_array() ? Body(warn) : Json::array()) {
    const auto level = line.value("level", "");
    EXPECT_TRUE(level == "error" || level == "warning") << level;
  }
  EXPECT_EQ(Call("DELETE", "/v1/logs/system?level=info").status, 204);
  ASSERT_EQ(Call("DELETE", "/v1/events").status, 204);
  // The ring goes on raising events meanwhile, and one stamped just before a
  // clear may be stored just after it: clear up to a moment already past
  // until nothing up to it is left.
  const auto until = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Clears and checks again on each poll until a check finds no event up to that moment, for
        // at most 10 s.
        return Call("DELETE", "/v1/events?end=" + until).status == 204 &&
               Body(Call("GET", "/v1/events?end=" + until))["events"].empty();
      },
      10s));
  const auto cleared = Journal("clear events");
  ASSERT_FALSE(cleared.empty());
}

TEST_F(Endpoints, ServiceMode) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/service/mode/Enable/circle/ring.a", 400,
       "unexpected 'action' in path, expecting: enable/disable"},
      {"/v1/service/mode/enable/port/ring.a", 400,
       "unexpected 'type' in path, expecting: circle/device"},
      {"/v1/service/mode/enable/circle/nope", 500, "circle with ID='nope' not found"},
      {"/v1/service/mode/enable/device/ring.a.x", 500, "unexpected full device ID: ring.a.x"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorMessage(r), c.message) << c.path;
  }
  ASSERT_EQ(Call("GET", "/v1/service/mode/disable/circle/ring.a").status, 204);
  auto devices = Devices(kCircle);
  // Switching the circle off also shows its devices as off.
  EXPECT_FALSE(devices["5"].value("enabled", true));
  auto refused = Call("GET", "/v1/service/mode/enable/device/ring.a.5");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorType(refused), "circle is disabled");
  ASSERT_EQ(Call("GET", "/v1/service/mode/enable/circle/ring.a").status, 204);
  EXPECT_FALSE(Devices(kCircle)["5"].value("enabled", true));  // devices stay off
  // Both devices are switched back on, so later tests find the ring as setup left it.
  for (const char* d : {"5", "7"}) {
    ASSERT_EQ(Call("GET", std::string("/v1/service/mode/enable/device/ring.a.") + d).status, 204);
  }
  EXPECT_TRUE(Devices(kCircle)["7"].value("enabled", false));
  const auto journal = Journal("enable device");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0]["circle_id"], kCircle);
}

TEST_F(Endpoints, DateTimeAndLogLevels) {
  auto now = Call("GET", "/v1/datetime");
  ASSERT_EQ(now.status, 200);
  EXPECT_TRUE(Body(now).contains("timestamp"));
  ASSERT_EQ(Call("POST", "/v1/datetime", R"({"timestamp":"2024-03-01T14:05:09+03:00"})").status,
            204);
  std::ifstream args(dir_ / "date.args");
  std::string line;
  std::getline(args, line);
  // The first line of date.args is the first call of the fake date; it holds --set followed by the
  // requested wall time.
  EXPECT_EQ(line, "--set 1 Mar 2024 14:05:09");
  EXPECT_FALSE(Journal("set date and time").empty());
  auto failed = Call("POST", "/v1/datetime", R"({"timestamp":"1999-01-01T00:00:00Z"})");
  // This request uses the date that makes the fake script exit 3, which the service reports as a
  // system failure.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorType(failed), "system failure");
  EXPECT_EQ(Call("POST", "/v1/datetime", "nope").status, 400);

  // The logger type is matched without regard to case here, since "HTTP" is accepted.
  EXPECT_EQ(Call("GET", "/v1/service/logs/HTTP/debug").status, 204);
  EXPECT_EQ(ErrorType(Call("GET", "/v1/service/logs/http/verbose")), "wrong level");
  EXPECT_EQ(ErrorType(Call("POST", "/v1/service/logs/disk/info")), "wrong type");
  // The level goes back to info so later tests do not run with HTTP debug logging.
  EXPECT_EQ(Call("GET", "/v1/service/logs/http/info").status, 204);
}

}  // namespace
}  // namespace velmor::testing
