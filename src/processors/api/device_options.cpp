/*
 * Reads and writes one device's option set. GetDeviceOptions returns the device's cached set
 * unless a refresh is requested. Otherwise it asks the driver and caches the answer. Either way,
 * system entries (time, circle, version, device type and driver address) are added before
 * returning. SetDeviceOptions parses a JSON object, logs its keys and values, hands it to the
 * driver and clears the cache, so the next read goes back to the driver.
 */
#include "processors/api/device_options.h"

#include "devices/device.h"
#include "logging/registry.h"
#include "options/options.h"
#include "processors/api/circle_lookup.h"
#include "util/time.h"

namespace velmor::processors::api {
namespace {

using devices::options::Option;
using devices::options::OptionsPtr;

Option Entry(std::string name, util::Json value, std::string description) {
  Option o;
  o.Name = std::move(name);
  o.Value = std::move(value);
  o.Description = std::move(description);
  return o;
}

void AddSystemEntries(devices::options::Options& set, const types::Circle& circle,
                      const types::Device& device) {
  // With no loaded configuration, api_version is an empty string. device_id is added only when a
  // driver is attached.
  const auto* config = options::Get();
  set.Add(Entry("timestamp", util::Time::Now().Format(), "Время формирования"));
  set.Add(Entry("circle_id", circle.ID(), "Идентификатор кольца"));
  set.Add(
      Entry("api_version", config ? config->Version : std::string(), "Информация о приложении"));
  set.Add(Entry("device_type", device.Type(), "Тип устройства"));
  if (auto driver = device.GetDevice()) {
    set.Add(Entry("device_id", driver->Addr(), "Идентификатор устройства"));
  }
}

}  // namespace

verrors::Result<OptionsPtr> GetDeviceOptions(const types::DevicesScheme* scheme,
                                             std::string_view circle_id, std::uint8_t addr,
                                             bool refresh) {
  auto circle = GetCircle(scheme, circle_id);
  if (!circle) return std::unexpected(circle.error());
  auto device = (*circle)->GetDevice(addr);
  if (!device) {
    return std::unexpected(verrors::VelmorError::New(**circle)
                               .Type(verrors::kDeviceNotFound)
                               .Messagef("Device with ID: %d not found", addr));
  }
  // The cache is served even when no driver is attached. A refresh always bypasses it.
  if (auto cached = device->Options(); cached && !refresh) {
    AddSystemEntries(*cached, **circle, *device);
    return cached;
  }
  auto driver = device->GetDevice();
  // Nothing cached and no driver is a success with a null pointer, not an error.
  if (!driver) return OptionsPtr();
  auto [set, err] = driver->GetOptions();
  if (err) return std::unexpected(err);
  // The driver's answer is cached as returned, null included, and a null set gets no system
  // entries.
  device->SetOptions(set);
  if (set) AddSystemEntries(*set, **circle, *device);
  return set;
}

verrors::Error SetDeviceOptions(const types::DevicesScheme* scheme, std::string_view circle_id,
                                std::uint8_t addr, std::string_view json) {
  auto circle = GetCircle(scheme, circle_id);
  if (!circle) return circle.error();
  auto device = (*circle)->GetDevice(addr);
  // A missing device and a device without a driver give the same not-found error.
  auto driver = device ? device->GetDevice() : nullptr;
  if (!driver) {
    return verrors::VelmorError::New(**circle)
        .Type(verrors::kDeviceNotFound)
        .Messagef("device with ID: %d not found", addr);
  }
  // Parsing runs with exceptions off, so bad JSON comes back as a discarded value. Valid JSON that
  // is not an object is refused separately.
  const auto decoded = util::Json::parse(json, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    const std::string cause =
        decoded.is_discarded() ? "invalid JSON" : "JSON value is not an object";
    return verrors::VelmorError::New(**circle, *driver)
        .Type(verrors::kParseDataError)
        .Messagef("unable to unmarshal JSON data: %s", cause);
  }
  auto entry = logging::Main().WithFields((*circle)->LogFields()).WithFields(device->LogFields());
  for (const auto& [key, value] : decoded.items()) entry = std::move(entry).WithField(key, value);
  entry.Debug("Set options");
  if (auto err = driver->SetOptions(*devices::options::OptionsFromMap(decoded))) return err;
  // The cache is cleared only after the driver accepts the options. A failed set leaves the old
  // cached set in place.
  device->SetOptions(nullptr);
  return {};
}

}  // namespace velmor::processors::api
