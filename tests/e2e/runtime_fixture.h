#pragma once
// The runtime in this process against the test database and a velmorsim
// ring: a stored circle started as the service starts one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/test_database.h"
#include "events/events.h"
#include "processors/circles/circles.h"
#include "processors/scheme/scheme.h"
#include "types/circle.h"
#include "types/event.h"
#include "types/model/data_model.h"
#include "velmorsim/sim_process.h"

namespace velmor::e2e {

using namespace std::chrono_literals;

// Port time-out of the test rings: short, so silent addresses cost little.
inline constexpr auto kPortTimeout = 100ms;
inline constexpr auto kStatusPeriod = 100ms;

struct StoredMatch {
  std::string type;
  std::string message;
  int device = -1;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // A failure here must fail every test: gtest would report the suite's
  // tests as skipped, and ctest would count them so.
  static void SetUpTestSuite() {
    auto* db = velmor::testing::TestDatabase::Get();
    if (db) setup_error_ = Start(*db);
  }
  static std::string Start(velmor::testing::TestDatabase& db) {
    if (auto err = velmor::db::Init("postgres", db.DSN(), 20s)) return "database: " + err.String();
    types::model::Init("admin-secret");
    model = types::model::Get();
    if (!model) return "no data model";
    if (auto err = model->InitDatabase()) return "schema: " + err.String();
    events::Init(types::model::Shared());
    if (auto err = processors::scheme::Init()) return "scheme: " + err.String();  // none stored yet
    return {};
  }

  void SetUp() override {
    VELMOR_REQUIRE_DATABASE();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  void TearDown() override {
    for (auto& c : circles_) c->Close();
  }

  // A two-port ring (TX, RX) of velmorsim with the given devices ("2:S1").
  std::unique_ptr<sim::testing::SimProcess> StartSim(const std::vector<std::string>& devices) {
    std::vector<std::string> args{"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0",
                                  "--control",    "127.0.0.1:0", "--latency",    "1ms"};
    for (const auto& d : devices) {
      args.push_back("--device");
      args.push_back(d);
    }
    auto sim = std::make_unique<sim::testing::SimProcess>(args);
    EXPECT_TRUE(sim->ready());
    return sim;
  }

  // Stores the circle (and its devices enabled) as an operator would have.
  std::shared_ptr<types::Circle> StoreCircle(const std::string& id,
                                             const sim::testing::SimProcess& sim, int devices,
                                             bool enabled = true,
                                             util::Duration port_timeout = kPortTimeout) {
    types::BaseCircle base;
    base.ID = id;
    base.Type = "tcp-server";
    base.MaxDevicesCount = 64;
    base.Ports[0] = converter::CirclePort{sim.PortAddr(0), port_timeout, converter::PortType::kTX,
                                          std::nullopt};
    base.Ports[1] = converter::CirclePort{sim.PortAddr(1), port_timeout, converter::PortType::kRX,
                                          std::nullopt};
    auto circle = types::Circle::New(base);
    circle->SetStatusUpdatePeriod(kStatusPeriod);
    circle->SetRestoreBrokenPeriod(300ms);
    if (enabled) circle->Enable();
    EXPECT_FALSE(model->PutCircle(*circle));
    for (int a = 1; a <= devices; ++a) {
      EXPECT_FALSE(model->PutDeviceData({id + "." + std::to_string(a), "device", "", "", true}));
    }
    return circle;
  }

  // Starts the circle as the service does for one it creates, then one
  // discovery pass over the sim's addresses.
  std::shared_ptr<types::Circle> StartCircle(const std::shared_ptr<types::Circle>& circle,
                                             std::uint8_t last) {
    circles_.push_back(circle);
    processors::scheme::Get()->AddCircle(circle);
    EXPECT_FALSE(processors::circles::Init(circle));
    EXPECT_FALSE(processors::circles::Update(circle, 1, last));
    return circle;
  }

  // Events stored since the test began that match.
  std::vector<std::shared_ptr<types::Event>> Stored(const StoredMatch& m,
                                                    const std::string& circle_id) {
    auto rows = model->GetEvents(processors::scheme::Get().get(), started_,
                                 util::Time::Now().Add(std::chrono::hours(1)));
    std::vector<std::shared_ptr<types::Event>> out;
    for (auto& e : rows.value) {
      if (e->Type.String() == m.type && e->Message == m.message && e->CircleID == circle_id &&
          (m.device < 0 || e->DeviceID == m.device)) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until at least `count` such events are stored.
  std::size_t WaitStored(const StoredMatch& m, const std::string& circle_id, std::size_t count = 1,
                         std::chrono::seconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      const auto n = Stored(m, circle_id).size();
      if (n >= count) return n;
      if (std::chrono::steady_clock::now() > end) {
        for (const auto& e : model
                                 ->GetEvents(processors::scheme::Get().get(), started_,
                                             util::Time::Now().Add(std::chrono::hours(1)))
                                 .value) {
          std::printf("stored: %s / %s / %s.%d port %d\n", e->Type.String().c_str(),
                      e->Message.c_str(), e->CircleID.c_str(), e->DeviceID, e->PortID);
        }
        return n;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  static bool Ok(const util::Json& answer) {
    return answer.is_object() && answer.value("ok", false);
  }

  static inline types::model::DataModel* model = nullptr;
  static inline std::string setup_error_;
  const util::Time started_ = util::Time::Now().Add(-1s);
  std::vector<std::shared_ptr<types::Circle>> circles_;
};

}  // namespace velmor::e2e
