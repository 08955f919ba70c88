// The scheme answer of 64 circles of 32 devices (every family, 4 ports each,
// full command tables): the whole text, and the text in pieces as it is sent.
#include <benchmark/benchmark.h>

#include <memory>

#include "devices/velmorkb/velmorkb.h"
#include "devices/velmorq/velmorq.h"
#include "devices/velmors/velmors.h"
#include "devices/velmort/velmort.h"
#include "types/circle.h"
#include "types/device.h"
#include "types/devices_scheme.h"
#include "types/port.h"
#include "util/json.h"

namespace velmor::types {
namespace {

std::shared_ptr<DevicesScheme> LargeScheme() {
  const std::shared_ptr<const devices::Device> drivers[] = {
      std::make_shared<devices::velmorkb::VelmorKB>(),
      std::make_shared<devices::velmors::VelmorS1>(),
      std::make_shared<devices::velmort::VelmorT1>(),
      std::make_shared<devices::velmorq::VelmorQ>()};
  auto scheme = DevicesScheme::New();
  for (int c = 1; c <= 64; ++c) {
    BaseCircle base;
    base.ID = util::Sprintf("c%02d", c);
    base.Type = "tcp-server";
    base.MaxDevicesCount = 32;
    auto circle = Circle::New(base);
    scheme->AddCircle(circle);
    for (int addr = 1; addr <= 32; ++addr) {
      const auto& driver = drivers[addr % 4];
      auto d = Device::New(circle, nullptr, static_cast<std::uint8_t>(addr));
      d->SetType(driver->Type().String());
      d->SetCommands(&driver->Commands());
      for (std::uint8_t p = 0; p < 4; ++p) d->EnsurePort(p)->SetAlarm(p == 1);
      circle->AddDevice(d);
    }
  }
  return scheme;
}

void Text(benchmark::State& state) {
  const auto scheme = LargeScheme();
  std::size_t size = 0;
  for (auto _ : state) size = scheme->JSONText().size();
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(Text)->Unit(benchmark::kMillisecond);

// As the answer is sent: in pieces, none held after it is handed on.
void Pieces(benchmark::State& state) {
  const auto scheme = LargeScheme();
  std::size_t size = 0;
  for (auto _ : state) {
    size = 0;
    (void)scheme->WriteJSONText([&](std::string_view piece) {
      size += piece.size();
      return verrors::Error();
    });
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(Pieces)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::types

BENCHMARK_MAIN();
