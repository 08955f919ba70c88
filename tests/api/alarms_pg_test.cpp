// The alarm endpoints through the real binary on a loopback port with the
// test database: the list a start reads, rights, "acknowledge all" up to the
// newest event seen, the journal and the live stream, a shelf that runs out,
// and the state a restart finds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/http_client.h"
#include "api/ws_client.h"
#include "cmd/velmorapi/service.h"
#include "db/pool.h"
#include "db/test_database.h"
#include "util/json.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Json = util::Json;

constexpr const char* kAdminPassword = "alarms-admin-pass";

class AlarmsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    port_ = FreePort();
    config_ = "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(port_) +
              "\"\n[auth]\nsecret = \"alarms-secret\"\nadmin_password = \"" + kAdminPassword +
              "\"\n[db]\ndsn = \"" + TestDatabase::Get()->DSN() + "\"\ntimeout = \"20s\"\n";
  }

  void Start() {
    service_ =
        std::make_unique<Service>(std::vector<std::string>{"-config", "site"},
                                  std::map<std::string, std::string>{{"site.toml", config_}});
    ASSERT_TRUE(service_->WaitForStderr("HTTP API server started", 60s)) << service_->Stderr();
    tokens_["admin"] = Login("admin", kAdminPassword);
    ASSERT_FALSE(tokens_["admin"].empty());
  }
  void Stop() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(60s), 0) << service_->Stderr();
    service_.reset();
  }

  HttpResponse Call(const std::string& who, const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    HttpClient c(port_);
    std::vector<std::string> headers;
    if (!who.empty()) headers.push_back("Authorization: Bearer " + tokens_.at(who));
    return c.Do(method, target, body, headers);
  }
  std::string Login(const std::string& user, const std::string& password) {
    HttpClient c(port_);
    auto r = c.Do("POST", "/v1/login", Json{{"username", user}, {"password", password}}.dump());
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : "";
  }
  // A user in a group of its own with that one right.
  void AddOperator(const std::string& name, const std::string& right) {
    auto g = Call("admin", "POST", "/v1/groups",
                  Json{{"name", name + "s"}, {"can_" + right, true}}.dump());
    ASSERT_EQ(g.status, 200) << g.body;
    auto u = Call("admin", "POST", "/v1/users",
                  Json{{"name", name},
                       {"password", name + "-pass"},
                       {"group_id", Json::parse(g.body)["id"]},
                       {"enabled", true}}
                      .dump());
    ASSERT_EQ(u.status, 200) << u.body;
    tokens_[name] = Login(name, name + "-pass");
    ASSERT_FALSE(tokens_[name].empty());
  }
  Json Alarms() {
    auto r = Call("reader", "GET", "/v1/alarms");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }
  Json Journal(const std::string& action) {
    auto r = Call("reader", "GET", "/v1/logs/users?action=" + action);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  static bool Exec(const std::string& sql) {
    auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                               {.max_connections = 1, .timeout = 20s, .setup = {}});
    return pool && !(*pool)->Exec(db::After(20s), sql);
  }

  int port_ = 0;
  std::string config_;
  std::unique_ptr<Service> service_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(AlarmsApi, AcknowledgeShelveAndRestart) {
  // The first start makes the schema; the alarms come as a stopped service
  // left them (two detectors in alarm, a second apart).
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddOperator("reader", "read"));
  ASSERT_NO_FATAL_FAILURE(AddOperator("writer", "write"));
  Stop();
  // A stored circle, switched off so that no poll changes its points.
  ASSERT_TRUE(Exec("INSERT INTO circles (id, type, enabled) VALUES ('ring', 'tcp-server', false)"));
  ASSERT_TRUE(
      Exec("INSERT INTO alarms (circle_id, device_id, port_id, kind, active, acknowledged, "
           "activated_at, message) VALUES "
           "('ring', 5, 1, 'alarm', true, false, '2026-03-01T10:00:01.000001Z', 'Alarm state'), "
           "('ring', 6, 1, 'alarm', true, false, '2026-03-01T10:00:02Z', 'Alarm state')"));
  ASSERT_NO_FATAL_FAILURE(Start());
  tokens_["reader"] = Login("reader", "reader-pass");
  tokens_["writer"] = Login("writer", "writer-pass");

  auto list = Alarms();
  ASSERT_EQ(list["alarms"].size(), 2u) << list.dump();
  EXPECT_EQ(list["unacknowledged"], 2);
  EXPECT_EQ(list["alarms"][0]["device_id"], 6) << "newest first";
  EXPECT_EQ(list["alarms"][0]["active"], true);

  WsClient stream(port_, "/v1/ws/events/" + tokens_.at("reader"));
  ASSERT_TRUE(stream.ok());

  // Reading is not acting: the reader's acknowledgement is refused and changes nothing.
  const std::string all_seen_first =
      R"({"all":true,"up_to":"2026-03-01T10:00:01.000001Z","comment":"checked on site"})";
  EXPECT_EQ(Call("reader", "POST", "/v1/alarms/ack", all_seen_first).status, 403);
  EXPECT_EQ(Call("", "POST", "/v1/alarms/ack", all_seen_first).status, 403);
  EXPECT_EQ(Alarms()["unacknowledged"], 2);

  // The page had shown the first alarm only when "acknowledge all" was pressed.
  auto ack = Call("writer", "POST", "/v1/alarms/ack", all_seen_first);
  ASSERT_EQ(ack.status, 200) << ack.body;
  ASSERT_EQ(Json::parse(ack.body)["acknowledged"].size(), 1u) << ack.body;
  list = Alarms();
  EXPECT_EQ(list["unacknowledged"], 1);
  EXPECT_EQ(list["alarms"][0]["acknowledged"], false);
  EXPECT_EQ(list["alarms"][1]["acknowledged"], true);
  EXPECT_EQ(list["alarms"][1]["acknowledged_by"], "writer");
  EXPECT_EQ(list["alarms"][1]["comment"], "checked on site");
  const auto notice = stream.Until(R"("action":"acknowledged")", 20s);
  ASSERT_TRUE(notice) << "no acknowledgement on the event stream";
  EXPECT_EQ(Json::parse(*notice)["kind"], "alarm");
  const auto journal = Journal("alarm%20acknowledge");
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  EXPECT_EQ(journal[0]["user"], "writer");

  // Bad bodies.
  EXPECT_EQ(Call("writer", "POST", "/v1/alarms/ack", R"({"all":true})").status, 400);
  EXPECT_EQ(Call("writer", "POST", "/v1/alarms/shelve",
                 R"({"point":{"circle_id":"ring","device_id":6,"port_id":1,"kind":"alarm"},)"
                 R"("duration":90000000000000,"reason":"too long"})")
                .status,
            400);
  EXPECT_EQ(Call("writer", "POST", "/v1/alarms/unshelve",
                 R"({"point":{"circle_id":"ring","device_id":6,"port_id":1,"kind":"alarm"}})")
                .status,
            404);

  // A short shelf holds the second alarm back, then runs out by itself.
  auto shelve = Call("writer", "POST", "/v1/alarms/shelve",
                     R"({"point":{"circle_id":"ring","device_id":6,"port_id":1,"kind":"alarm"},)"
                     R"("duration":2000000000,"reason":"detector cleaned"})");
  ASSERT_EQ(shelve.status, 200) << shelve.body;
  EXPECT_EQ(Json::parse(shelve.body)["shelved"], true);
  EXPECT_EQ(Alarms()["unacknowledged"], 0);
  ASSERT_TRUE(stream.Until(R"("action":"shelve expired")", 30s)) << "the shelf never ran out";
  EXPECT_EQ(Alarms()["unacknowledged"], 1);
  EXPECT_EQ(Journal("alarm%20shelve").size(), 1u);
  const auto expired = Journal("alarm%20shelve%20expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["user"], "writer");

  // A point shelved before it raised anything is not listed, yet its shelf is
  // named, so a page that reloads can show it and take it off.
  ASSERT_EQ(Call("writer", "POST", "/v1/alarms/shelve",
                 R"({"point":{"circle_id":"ring","device_id":7,"port_id":1,"kind":"alarm"},)"
                 R"("duration":3600000000000,"reason":"works on the fence"})")
                .status,
            200);
  const auto shelved = [&] {
    std::vector<int> devices;
    const auto answer = Alarms();
    for (const auto& a : answer["shelved"]) devices.push_back(a["device_id"].get<int>());
    return devices;
  };
  EXPECT_EQ(shelved(), std::vector<int>{7});

  // A restart finds the list and the shelf as they were left.
  const auto before = Alarms()["alarms"];
  EXPECT_EQ(before.size(), 2u);
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  tokens_["reader"] = Login("reader", "reader-pass");
  list = Alarms();
  EXPECT_EQ(list["alarms"], before);
  EXPECT_EQ(list["unacknowledged"], 1);
  EXPECT_EQ(shelved(), std::vector<int>{7});
}

// Nothing polls the points of a circle that is no longer stored (deleted
// while the service was stopped, or not in a restored backup): the start
// clears their alarms, which stay listed until acknowledged.
TEST_F(AlarmsApi, AlarmsOfACircleNoLongerStoredClearAtStart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddOperator("reader", "read"));
  Stop();
  ASSERT_TRUE(Exec(
      "INSERT INTO alarms (circle_id, device_id, port_id, kind, active, acknowledged, "
      "activated_at, message) VALUES "
      "('gone', 5, 1, 'alarm', true, false, '2026-03-01T10:00:01Z', 'Alarm state'), "
      "('gone', 0, 0, 'circle broken', true, false, '2026-03-01T10:00:02Z', 'Circle is broken')"));
  ASSERT_NO_FATAL_FAILURE(Start());
  tokens_["reader"] = Login("reader", "reader-pass");
  // Other tests of this program may have left points of their own.
  const auto gone = [&] {
    Json points = Json::array();
    const auto answer = Alarms();
    for (const auto& a : answer["alarms"]) {
      if (a["circle_id"] == "gone") points.push_back(a);
    }
    return points;
  };
  const auto cleared = gone();
  ASSERT_EQ(cleared.size(), 2u) << cleared.dump();
  for (const auto& a : cleared) {
    EXPECT_EQ(a["active"], false) << a.dump();
    EXPECT_EQ(a["acknowledged"], false) << a.dump();
    EXPECT_FALSE(a["cleared_at"].is_null()) << a.dump();
  }
  // Stored as cleared: the next start finds nothing left to clear.
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  tokens_["reader"] = Login("reader", "reader-pass");
  EXPECT_EQ(gone(), cleared);
}

}  // namespace
}  // namespace velmor::testing
