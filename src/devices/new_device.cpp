/*
 * Maps a device type code to a driver factory and builds an initialised driver. FactoryOf expands
 * the model table into a switch from code to factory. NewDevice rejects codes without a factory,
 * lets the factory build the bare driver, and only then calls Init with the circle and address.
 */
#include <memory>

#include "devices/find.h"
#include "devices/velmorkb/velmorkb.h"
#include "devices/velmorq/velmorq.h"
#include "devices/velmors/velmors.h"
#include "devices/velmort/velmort.h"

namespace velmor::devices {
namespace {

// Makes the uninitialised driver for a device at `addr` on `circle`.
using Factory = verrors::Result<DevicePtr> (*)(const CirclePtr& circle, std::uint8_t addr);

// Ignores circle and address; NewDevice initialises the bare driver afterwards.
template <typename Driver>
verrors::Result<DevicePtr> Make(const CirclePtr&, std::uint8_t) {
  return std::make_shared<Driver>();
}

// Code 76 names the family: the off bit (8) on either flank makes a T1, none a T2.
verrors::Result<DevicePtr> ProbeT(const CirclePtr& circle, std::uint8_t addr) {
  // A throwaway driver used only for the status request; the driver returned is a fresh,
  // uninitialised one.
  velmort::VelmorT probe;
  probe.Init(circle, addr);
  auto status = probe.StatusRequest();
  if (!status) return std::unexpected(status.error());
  bool off = false;
  // An empty status table leaves off false and so gives a T2.
  for (const auto& [flank, signal] : *status) off = off || signal.Has(8);
  if (off) return std::make_shared<velmort::VelmorT1>();
  return std::make_shared<velmort::VelmorT2>();
}

constexpr Factory NoDriver = nullptr;

Factory FactoryOf(types::Type type) {
  switch (type.Byte()) {
#define VELMOR_MODEL(constant, code, name, family, signals, driver) \
  case code:                                                        \
    return driver;
#include "devices/types/models.def"
#undef VELMOR_MODEL
    default:
      return NoDriver;
  }
}

}  // namespace

verrors::Result<DevicePtr> NewDevice(CirclePtr circle, types::Type type, std::uint8_t addr) {
  const Factory factory = FactoryOf(type);
  if (!factory) {
    auto e = verrors::VelmorError::New(circle ? circle->Fields() : verrors::Fields{})
                 .Type(verrors::kUnknownDevice)
                 .Messagef("Identifier: %d on addr %d", type.Byte(), addr);
    return std::unexpected(verrors::Error(std::move(e)));
  }
  auto device = factory(circle, addr);
  // A factory error, such as a failed status request, is returned without Init.
  if (!device) return device;
  (*device)->Init(std::move(circle), addr);
  return device;
}

}  // namespace velmor::devices
