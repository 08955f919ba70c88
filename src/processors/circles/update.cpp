// Discovery passes: scan, reconcile the known devices, add the new ones.
#include <algorithm>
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

// Clears FindDevicesProgress however the pass ends.
struct FindingFlag {
  types::Circle& circle;
  ~FindingFlag() { circle.SetFindDevicesProgress(false); }
};

void LoggingFindProgress(const std::shared_ptr<types::Circle>& circle,
                         const drivers::Progress& progress) {
  while (auto text = progress->Receive()) {
    logging::Main()
        .WithFields(circle->Fields())
        .WithField("message", *text)
        .Debug("Find device progress");
    circle->SetStatus(types::CircleStatus::Format(types::kStatusDevicesFinding, "%s", *text));
  }
  circle->SetActualStatus();
}

// Stores the parameters read, also a part read before a failure.
void ReadOptions(const std::shared_ptr<types::Device>& device, const logging::Entry& log,
                 const char* failure) {
  auto [options, err] = device->GetDevice()->GetOptions();
  if (options) device->SetOptions(std::move(options));
  if (err) WithErrorFields(log, err).Error(failure);
}

// Only devices inside the scanned range are judged by the pass: a manual
// scan of a few addresses says nothing about the devices outside it.
void CheckUpdatedDevices(const std::shared_ptr<types::Circle>& circle, drivers::Devices& found,
                         std::uint8_t first, std::uint8_t last) {
  for (const auto& [addr, device] : circle->GetDevices()) {
    if (addr < first || addr > last) continue;
    const auto log = logging::Main()
                         .WithFields(circle->Fields())
                         .WithField("device_id", addr)
                         .WithField("device_type", device->Type());
    const auto driver = found.Get(addr);
    if (!driver) {
      if (device->IsActive()) {
        device->Missing();
        detail::Publish(types::kEventDeviceMissing, circle, device, "Device missing");
        log.Warn("Device missing in circle");
      } else {
        log.Debug("Device missing yet");
      }
      continue;
    }
    if (driver->Type().String() != device->Type()) {
      // The record keeps its driver and model; the operator has to look.
      detail::Publish(types::kEventDeviceMissing, circle, device, "Device changed");
      log.Warn("Device changed with same address");
    }
    found.Del(driver);
    if (!device->IsActive()) {
      device->Found();
      detail::Publish(types::kEventDeviceFound, circle, device, "Device found");
      log.Info("Device now active in circle again");
    }
    if (device->GetDevice()) {
      recovery::Go(recovery::Guard::kRecover, "options " + circle->ID(),
                   [device, log] { ReadOptions(device, log, "Unable to get device options"); });
    }
    device->SetUpdatedAt(util::Time::Now());
    log.Debug("Device found in circle");
  }
}

void CreateNewDevices(const std::shared_ptr<types::Circle>& circle, const drivers::Devices& found) {
  auto fresh = found.List();
  const auto log = logging::Main().WithFields(circle->Fields());
  if (fresh.empty()) {
    log.Debug("Not found new devices");
    return;
  }
  log.WithField("length", fresh.size()).Debug("Found new devices");
  std::ranges::sort(fresh, {}, [](const drivers::DevicePtr& d) { return d->Addr(); });
  auto* model = types::model::Get();
  for (const auto& driver : fresh) {
    auto device = types::Device::FromDriver(circle, driver);
    device->Found();
    const auto device_log = log.WithFields(device->Fields());
    // Without stored operator data the device stays disabled until enabled.
    if (auto err = model ? model->GetDevice(*device) : verrors::Error::Plain("no data model")) {
      WithErrorFields(device_log, err).Error("Unable to get device info");
    }
    ReadOptions(device, device_log, "Unable to do get options");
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
}

}  // namespace

verrors::Error Update(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                      std::uint8_t last) {
  const auto link = circle->GetConnection();
  if (!link) {
    return verrors::VelmorError::New(circle->Fields())
        .Type(verrors::kCircleConnectionNil)
        .Message("unable to find devices: the circle has no link session");
  }
  auto progress = std::make_shared<util::Channel<std::string>>(0);
  recovery::Go(recovery::Guard::kRestart, "progress " + circle->ID(),
               [circle, progress] { LoggingFindProgress(circle, progress); });
  circle->SetFindDevicesProgress(true);
  const FindingFlag flag{*circle};
  circle->SetStatus(types::kStatusDevicesFinding);

  auto [found, err] = drivers::Find(link, first, last, progress);
  const auto log = logging::Main().WithFields(circle->Fields());
  if (err) WithErrorFields(log, err).Error("Find devices failed with error");
  if (!found || found->Len() == 0) {
    circle->SetActualStatus();
    return err;
  }
  log.WithField("size", found->Len()).Debug("Device in connection found");
  CheckUpdatedDevices(circle, *found, first, last);
  CreateNewDevices(circle, *found);
  if (!circle->IsActive()) {
    detail::Publish(types::kEventNormalState, circle, nullptr, "Circle now active again");
    circle->Found();
  }
  circle->SetActualStatus();
  return err;
}

void AsyncUpdate(const std::shared_ptr<types::Circle>& circle, std::uint8_t first,
                 std::uint8_t last) {
  recovery::Go(recovery::Guard::kRestart, "update " + circle->ID(), [circle, first, last] {
    if (auto err = Update(circle, first, last)) {
      WithErrorFields(logging::Main().WithFields(circle->Fields()), err)
          .Error("Unable to async update circle");
    }
  });
}

}  // namespace velmor::processors::circles
