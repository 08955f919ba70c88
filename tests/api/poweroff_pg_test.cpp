// GET /v1/service/shutdown runs /usr/sbin/poweroff about 5 s after its
// answer. Run only through poweroff_in_namespace.sh, where that path is a fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/http_client.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "util/json.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// Reads the whole file into a string; a path that cannot be opened gives an empty string, so the
// find and the comparison below fail instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PowerOff, RunsTheHostCommandAfterAnswering) {
  VELMOR_REQUIRE_DATABASE();
  const char* mark = std::getenv("VELMOR_POWEROFF_MARK");
  // Never without the fake in place.
  ASSERT_NE(mark, nullptr) << "run through poweroff_in_namespace.sh";
  // Stops the run unless the program at this path holds the tests' marker text, so the request
  // below never reaches a host command that really powers off.
  ASSERT_NE(ReadFile("/usr/sbin/poweroff").find("fake-poweroff-of-the-tests"), std::string::npos);

  const int port = FreePort();
  // The config names a free local port, a token secret, the admin password that the login below
  // sends, and the test database's DSN.
  Service service(
      {"-config", "site"},
      {{"site.toml",
        "[api]\naddr = \"127.0.0.1:" + std::to_string(port) +
            "\"\n[auth]\nsecret = \"s\"\nadmin_password = \"poweroff-admin\"\n[db]\ndsn = \"" +
            TestDatabase::Get()->DSN() + "\"\n"}});
  ASSERT_TRUE(service.WaitForStderr("HTTP API server started", 60s)) << service.Stderr();
  HttpClient c(port);
  auto login = c.Do("POST", "/v1/login", R"({"username":"admin","password":"poweroff-admin"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const auto token = util::Json::parse(login.body)["token"].get<std::string>();

  // Timing starts before the request so that the bound below covers only the answer, which must
  // come well before the delayed command.
  const auto asked = std::chrono::steady_clock::now();
  auto r = c.Do("GET", "/v1/service/shutdown", {}, {"Authorization: Bearer " + token});
  EXPECT_EQ(r.status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // answered before the command runs
  // Polls every 100 ms, for up to 20 s, for the mark file that the command writes; the exact
  // comparison after it also fails when the file never appears.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(mark) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadFile(mark), "powered off \n");
  EXPECT_TRUE(service.WaitForStderr("Shutdown system by API handler", 5s));
}

}  // namespace
}  // namespace velmor::testing
