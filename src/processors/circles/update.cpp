// Discovery passes: scan, reconcile the known devices, add the new ones.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "devices/find.h"
#include "logging/registry.h"
#include "processors/circles/circles.h"
#include "processors/devices/error_fields.h"
#include "processors/devices/update_status.h"
#include "recovery/recovery.h"
#include "types/event.h"
#include "types/model/data_model.h"

namespace velmor::processors::circles {
namespace {

namespace drivers = ::velmor::devices;

constexpr auto kBusyLinePause = std::chrono::seconds(1);

// Clears FindDevicesProgress however the pass ends.
struct FindingFlag {
  types::Circle* circle = nullptr;
  void Set(types::Circle& c) {
    circle = &c;
    c.SetFindDevicesProgress(true);
    c.SetStatus(types::kStatusDevicesFinding);
  }
  void Clear() {
    if (!circle) return;
    circle->SetFindDevicesProgress(false);
    circle->SetActualStatus();
    circle = nullptr;
  }
  ~FindingFlag() { Clear(); }
};

struct PassEnd {
  types::Circle& circle;
  ~PassEnd() { circle.EndPass(); }
};

void ShowProgress(types::Circle& circle, const std::string& text) {
  logging::Main()
      .WithFields(circle.Fields())
      .WithField("message", text)
      .Debug("Find device progress");
  circle.SetStatus(types::CircleStatus::Format(types::kStatusDevicesFinding, "%s", text));
}

// Stores the parameters read, also a part read before a failure.
void ReadOptions(const std::shared_ptr<types::Device>& device, const logging::Entry& log,
                 const char* failure) {
  auto [options, err] = device->GetDevice()->GetOptions();
  if (options) device->SetOptions(std::move(options));
  if (err) WithErrorFields(log, err).Error(failure);
}

logging::Entry DeviceLog(const types::Circle& circle, std::uint8_t addr,
                         const std::shared_ptr<types::Device>& device) {
  return logging::Main()
      .WithFields(circle.Fields())
      .WithField("device_id", addr)
      .WithField("device_type", device->Type());
}

// What one request of an address costs the line: one write and the wait for
// its answer, as the link reckons it.
util::Duration ProbeCost(const types::Circle& circle) {
  const auto link = circle.GetConnection();
  return link ? link->TryTime() : std::chrono::seconds(1);
}

// Waits for the pass's next share of the line; false when the circle closed
// or the pass has to give way.
bool AwaitTurn(types::Circle& circle) {
  return circle.Line().Acquire(ProbeCost(circle),
                               [&] { return circle.IsClosed() || circle.GiveWay(); });
}

// A known device answered at its address.
void FoundAgain(const std::shared_ptr<types::Circle>& circle,
                const std::shared_ptr<types::Device>& device, const drivers::DevicePtr& driver) {
  const auto log = DeviceLog(*circle, device->Addr(), device);
  if (driver->Type().String() != device->Type()) {
    // The record keeps its driver and model; the operator has to look.
    detail::Publish(types::kEventDeviceMissing, circle, device, "Device changed");
    log.Warn("Device changed with same address");
  }
  if (!device->IsActive()) {
    device->Found();
    detail::Publish(types::kEventDeviceFound, circle, device, "Device found");
    log.Info("Device now active in circle again");
  }
  // The parameters are read on the pass's own turn of the line, so that a
  // pass over many devices never crowds out the polls.
  if (device->GetDevice() && AwaitTurn(*circle)) {
    ReadOptions(device, log, "Unable to get device options");
  }
  device->SetUpdatedAt(util::Time::Now());
  log.Debug("Device found in circle");
}

// Nobody answered at a known device's address. The pass asks once, so it
// leaves the verdict to the status polls, which ask a present device with
// all its retries and mark it missing when it is.
void NotFound(const std::shared_ptr<types::Circle>& circle,
              const std::shared_ptr<types::Device>& device) {
  DeviceLog(*circle, device->Addr(), device)
      .Debug(device->IsActive() ? "Device did not answer the pass" : "Device missing yet");
}

// A new device: registered and polled at once, so it is supervised from now
// on rather than at the end of the pass.
void AddNew(const std::shared_ptr<types::Circle>& circle, const drivers::DevicePtr& driver) {
  const auto log = logging::Main().WithFields(circle->Fields());
  auto device = types::Device::FromDriver(circle, driver);
  device->Found();
  const auto device_log = log.WithFields(device->Fields());
  auto* model = types::model::Get();
  // Without stored operator data the device stays disabled until enabled.
  if (auto err = model ? model->GetDevice(*device) : verrors::Error::Plain("no data model")) {
    WithErrorFields(device_log, err).Error("Unable to get device info");
  }
  if (AwaitTurn(*circle)) ReadOptions(device, device_log, "Unable to do get options");
  circle->AddDevice(device);
  log.WithField("device_id", driver->Addr())
      .WithField("device_type", driver->Type().Byte())
      .WithField("device_enabled", device->IsEnabled())
      .Debug("Device found");
  detail::Publish(types::kEventDeviceFound, circle, device, "Found new device");
  if (auto err = devices::UpdateStatus(device)) {
    WithErrorFields(device_log, err).Error("Unable to do status request");
  }
}

// The addresses of first..last in the order a pass asks them: those with
// stored operator data first (supervision resumes from them), then the rest;
// the count of the first group comes second.
std::pair<std::vector<std::uint8_t>, std::size_t> ScanOrder(const types::Circle& circle,
                                                            std::uint8_t first, std::uint8_t last) {
  std::vector<bool> stored(256, false);
  for (const auto& [addr, device] : circle.GetDevices()) stored[addr] = true;
  if (auto* model = types::model::Get()) {
    const std::string prefix = circle.ID() + ".";
    for (const auto& info : model->GetDevicesDataAll().value) {
      if (info.DeviceType != types::kDeviceInfoDevice || !info.ID.starts_with(prefix)) continue;
      const std::string_view digits = std::string_view(info.ID).substr(prefix.size());
      unsigned addr = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), addr);
      if (ec == std::errc() && end == digits.data() + digits.size() && addr <= 255) {
        stored[addr] = true;
      }
    }
  }
  std::vector<std::uint8_t> order;
  for (int a = first; a <= last; ++a) {
    if (stored[static_cast<std::size_t>(a)]) order.push_back(static_cast<std::uint8_t>(a));
  }
  const std::size_t stored_count = order.size();
  for (int a = first; a <= last; ++a) {
    if (!stored[static_cast<std::size_t>(a)]) order.push_back(static_cast<std::uint8_t>(a));
  }
  return {std::move(order), stored_count};
}

// Asks one address, once, so that one request never holds the line for more
// than one port time-out and the silence of the range costs little; it waits
// for a share of the line first, and a line that is busy
// or being reconnected is asked again. Nothing when the circle closed or
// the pass has to give way.
std::optional<drivers::Probe> Ask(const std::shared_ptr<types::Circle>& circle, std::uint8_t addr) {
  for (;;) {
    if (!AwaitTurn(*circle)) return std::nullopt;
    const auto link = circle->GetConnection();
    if (!link) return std::nullopt;
    auto probe = drivers::Identify(link, addr, 1);
    if (probe.result != drivers::Probe::kLineBusy) return probe;
    if (circle->WaitClosed(kBusyLinePause)) return std::nullopt;
  }
}

std::uint8_t Capacity(const types::Circle& circle) {
  const std::uint8_t max = circle.MaxDevicesCount();
  return max == 0 ? 254 : max;
}

// A pass whose turn the caller has taken (TryStartPass).
verrors::Error RunPass(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                       std::uint8_t last, Pass pass) {
  const PassEnd end{*circle};
  if (!circle->GetConnection()) {
    return verrors::VelmorError::New(circle->Fields())
        .Type(verrors::kCircleConnectionNil)
        .Message("unable to find devices: the circle has no link session");
  }
  const auto [order, stored_count] = ScanOrder(*circle, first, last);
  FindingFlag finding;
  if (pass != Pass::kPeriodic) finding.Set(*circle);
  const auto log = logging::Main().WithFields(circle->Fields());
  verrors::Error remembered;
  std::size_t found = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The start pass shows itself only while it looks for the stored devices.
    if (pass == Pass::kStart && i == stored_count) {
      finding.Clear();
      circle->PassGoesQuiet();
    }
    if (circle->GiveWay()) break;  // another pass was asked for
    const std::uint8_t addr = order[i];
    const auto known = circle->GetDevice(addr);
    if (!known && circle->GetDevices().size() >= Capacity(*circle)) continue;
    const auto probe = Ask(circle, addr);
    if (!probe) break;  // closed
    if (finding.circle) ShowProgress(*circle, probe->progress);
    switch (probe->result) {
      case drivers::Probe::kFound:
        ++found;
        remembered = {};
        if (known) {
          FoundAgain(circle, known, probe->device);
        } else {
          AddNew(circle, probe->device);
        }
        if (!circle->IsActive()) {
          detail::Publish(types::kEventNormalState, circle, nullptr,
                          std::string(types::kNormalCircleActiveAgain));
          circle->Found();
        }
        break;
      case drivers::Probe::kEmpty:
        remembered = probe->err;
        if (known) NotFound(circle, known);
        break;
      default:
        // The link failed for this address: nothing is judged of it.
        remembered = probe->err;
        WithErrorFields(log, probe->err).Error("Find devices failed with error");
        break;
    }
  }
  log.WithField("size", found).Debug("Device in connection found");
  return remembered;
}

verrors::Error Busy(const types::Circle& circle) {
  return verrors::VelmorError::New(circle.Fields()).Message(std::string(kPassRunning));
}

// Takes the circle's turn for a pass. A periodic pass takes it only when
// free; another waits a little: a quiet pass gives way to it, and the start
// pass goes quiet once it has asked the stored addresses.
bool Claim(types::Circle& circle, Pass pass) {
  constexpr auto kWait = std::chrono::seconds(5);
  const bool background = pass == Pass::kPeriodic;
  for (const auto until = std::chrono::steady_clock::now() + kWait;;) {
    if (circle.TryStartPass(background)) return true;
    if (background || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

verrors::Error Update(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                      std::uint8_t last, Pass pass) {
  if (!Claim(*circle, pass)) return Busy(*circle);
  return RunPass(circle, first, last, pass);
}

bool AsyncUpdate(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                 std::uint8_t last, Pass pass) {
  if (!Claim(*circle, pass)) {
    logging::Main().WithFields(circle->Fields()).Info("Discovery pass already running");
    return false;
  }
  recovery::Go(recovery::Guard::kRestart, "update " + circle->ID(), [circle, first, last, pass] {
    if (auto err = RunPass(circle, first, last, pass)) {
      WithErrorFields(logging::Main().WithFields(circle->Fields()), err)
          .Error("Unable to async update circle");
    }
  });
  return true;
}

}  // namespace velmor::processors::circles
