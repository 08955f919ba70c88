/*
 * Keeps device drivers keyed by address behind a shared mutex. Add and Del take it exclusively,
 * while Get, Len and List take it shared. List returns a snapshot of the pointers, so callers can
 * use it after the lock is released.
 */
#include "devices/devices.h"

#include <mutex>

namespace velmor::devices {

void Devices::Add(DevicePtr device) {
  if (!device) return;
  const auto addr = device->Addr();
  std::unique_lock lock(mu_);
  // A second device with the same address replaces the first. Addr() is read before locking, so
  // the driver is never called while mu_ is held.
  devices_[addr] = std::move(device);
}

DevicePtr Devices::Get(std::uint8_t addr) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(addr);
  return it == devices_.end() ? nullptr : it->second;
}

std::size_t Devices::Len() const {
  std::shared_lock lock(mu_);
  return devices_.size();
}

std::vector<DevicePtr> Devices::List() const {
  std::shared_lock lock(mu_);
  std::vector<DevicePtr> out;
  out.reserve(devices_.size());
  for (const auto& [addr, d] : devices_) out.push_back(d);
  return out;
}

void Devices::Del(const DevicePtr& device) {
  if (!device) return;
  const auto addr = device->Addr();
  std::unique_lock lock(mu_);
  // Removes whatever driver is stored at this device's address, even if it is a different object.
  devices_.erase(addr);
}

}  // namespace velmor::devices
