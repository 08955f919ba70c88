#pragma once
// Small scheme records shared by the scheme tests.
#include <chrono>
#include <memory>

#include "types/circle.h"
#include "types/device.h"
#include "types/devices_scheme.h"
#include "types/port.h"

namespace velmor::types::testing {

// 2025-04-10T08:25:11.5+03:00
inline util::Time FixedTime() {
  using namespace std::chrono;
  return util::Time(util::Time::TimePoint(sys_days{year{2025} / 4 / 10} + hours(5) + minutes(25) +
                                          seconds(11) + milliseconds(500)),
                    3 * 3600);
}

inline converter::CirclePort TCPPort(const char* addr, converter::PortType role) {
  converter::CirclePort p;
  p.Addr = addr;
  p.Timeout = std::chrono::seconds(1);
  p.Type = role;
  return p;
}

// A circle "ring.2" with only port 1 configured.
inline std::shared_ptr<Circle> NewRing() {
  BaseCircle base;
  base.ID = "ring.2";
  base.Type = "tcp-server";
  base.Description = "north";
  base.Ports[0] = TCPPort("10.0.0.5:4001", converter::PortType::kTX);
  base.MaxDevicesCount = 64;
  return Circle::New(base);
}

// A device at `addr` on `circle`, without driver, added to the circle.
inline std::shared_ptr<Device> AddDevice(const std::shared_ptr<Circle>& circle, std::uint8_t addr,
                                         const char* type = "Velmor-S1") {
  auto d = Device::New(circle, nullptr, addr);
  d->SetType(type);
  circle->AddDevice(d);
  return d;
}

}  // namespace velmor::types::testing
