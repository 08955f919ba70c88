/*
 * Adds the base command names to a model's catalogue, each bound to a member-function pointer of
 * BaseDevice or Device. The catalogue can then call them on the model's driver, where virtual
 * members resolve to the model's own overrides.
 */
#pragma once
// Registers the operations every driver shares in a driver's catalogue. The
// ones a model replaces are virtual, so the entry runs the model's own.
#include "devices/base/base_device.h"
#include "devices/types/catalogue.h"

namespace velmor::devices::base {

// Self is the driver type the catalogue serves. The function returns the same catalogue it was
// given, so a caller can keep chaining its own Add calls after this one.
template <typename Self>
types::Catalogue<Self>& AddBaseCommands(types::Catalogue<Self>& c) {
  // Names are listed in ascending byte order, so "SignalIsRelayOn" comes before "Signals". Each
  // Add returns something that accepts the next Add, which lets all entries be registered in one
  // expression.
  return c.Add("Addr", &BaseDevice::Addr)
      .Add("ChannelConfigurationRequest", &BaseDevice::ChannelConfigurationRequest)
      .Add("Circle", &BaseDevice::Circle)
      .Add("Commands", &Device::Commands)
      .Add("Fields", &BaseDevice::Fields)
      .Add("FirmwareVersionRequest", &BaseDevice::FirmwareVersionRequest)
      .Add("GetOptions", &BaseDevice::GetOptions)
      .Add("Init", &BaseDevice::Init)
      .Add("RunCommand", &Device::RunCommand)
      .Add("SetAddr", &BaseDevice::SetAddr)
      .Add("SetBitRate", &BaseDevice::SetBitRate)
      .Add("SetCircle", &BaseDevice::SetCircle)
      .Add("SetOptions", &BaseDevice::SetOptions)
      .Add("SetType", &BaseDevice::SetType)
      .Add("SignalIsAlarm", &BaseDevice::SignalIsAlarm)
      .Add("SignalIsBlockOpening", &BaseDevice::SignalIsBlockOpening)
      .Add("SignalIsCableBreak", &BaseDevice::SignalIsCableBreak)
      .Add("SignalIsCableShortCircuit", &BaseDevice::SignalIsCableShortCircuit)
      .Add("SignalIsFault", &BaseDevice::SignalIsFault)
      .Add("SignalIsNormal", &BaseDevice::SignalIsNormal)
      .Add("SignalIsOff", &BaseDevice::SignalIsOff)
      .Add("SignalIsRC", &BaseDevice::SignalIsRC)
      .Add("SignalIsRelayOn", &BaseDevice::SignalIsRelayOn)
      .Add("Signals", &BaseDevice::Signals)
      .Add("SoftwareRestart", &BaseDevice::SoftwareRestart)
      .Add("StatusRequest", &BaseDevice::StatusRequest)
      .Add("Type", &BaseDevice::Type);
}

}  // namespace velmor::devices::base
