#pragma once
// The drivers one discovery scan found on a circle, keyed by address.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "devices/device.h"

namespace velmor::devices {

class Devices {
 public:
  explicit Devices(CirclePtr cnv) : cnv_(std::move(cnv)) {}

  // Stores the device under its own address, replacing an earlier one.
  void Add(DevicePtr device);
  // The device at `addr`, or null.
  DevicePtr Get(std::uint8_t addr) const;
  std::size_t Len() const;
  // Every device, in no defined order.
  std::vector<DevicePtr> List() const;
  // Removes the entry under the device's address.
  void Del(const DevicePtr& device);
  // The circle scanned.
  const CirclePtr& Circle() const { return cnv_; }

 private:
  mutable std::shared_mutex mu_;  // guards devices_
  std::map<std::uint8_t, DevicePtr> devices_;
  const CirclePtr cnv_;
};

}  // namespace velmor::devices
