// democircle DSN RING.json [CIRCLE_ID]
//
// Stores the ring that `velmorsim --ring RING.json` plays as a circle of the
// service ("tcp-server", port 1 TX, port 2 RX) with its devices enabled, so
// that the service connects to it at its next start. Creates the schema
// when it is missing, with the administrator's password taken from
// VELMOR_ADMIN_PASSWORD (the service's auth.admin_password) on a new
// database; running it again updates the same circle.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "db/db.h"
#include "types/circle.h"
#include "types/device_info.h"
#include "types/model/data_model.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using velmor::converter::CirclePort;
using velmor::converter::PortType;

int Fail(const std::string& what) {
  std::fprintf(stderr, "democircle: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: democircle DSN RING.json [CIRCLE_ID]");
  const std::string id = argc > 3 ? argv[3] : "demo";
  velmor::util::Json ring;
  try {
    std::ifstream in(argv[2]);
    ring = velmor::util::Json::parse(in);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot read the ring file: ") + e.what());
  }
  const auto& ports = ring.value("ports", velmor::util::Json::array());
  if (!ports.is_array() || ports.size() != 2) return Fail("the ring file needs two ports");

  if (auto err = velmor::db::Init("postgres", argv[1], 20s)) return Fail(err.String());
  // From the environment: a command line is visible to every user of the host.
  const char* admin_password = std::getenv("VELMOR_ADMIN_PASSWORD");
  velmor::types::model::Init(admin_password ? admin_password : "");
  auto* model = velmor::types::model::Get();
  if (auto err = model->InitDatabase()) return Fail(err.String());

  velmor::types::BaseCircle base;
  base.ID = id;
  base.Type = "tcp-server";
  base.Description = "velmorsim demo ring";
  base.MaxDevicesCount = 64;
  // The port time-out a new site stores: the ring's stored devices are found
  // within seconds, and the rest of the range is swept between the polls.
  base.Ports[0] = CirclePort{ports[0].value("addr", ""), 1s, PortType::kTX, std::nullopt};
  base.Ports[1] = CirclePort{ports[1].value("addr", ""), 1s, PortType::kRX, std::nullopt};
  auto circle = velmor::types::Circle::New(base);
  circle->Enable();
  circle->SetUpdatePeriod(60s);
  circle->SetStatusUpdatePeriod(2s);
  circle->SetRestoreBrokenPeriod(60s);
  if (auto err = model->PutCircle(*circle)) return Fail(err.String());
  int devices = 0;
  for (const auto& d : ring.value("devices", velmor::util::Json::array())) {
    const auto addr = d.value("addr", 0);
    if (addr < 1 || addr > 254) continue;
    velmor::types::DeviceInfo info{id + "." + std::to_string(addr), "device", "",
                                   d.value("model", ""), true};
    if (auto err = model->PutDeviceData(info)) return Fail(err.String());
    ++devices;
  }
  std::printf("circle %s stored with %d devices\n", id.c_str(), devices);
  velmor::db::Close();
  return 0;
}
