#pragma once
// The interface every device driver implements. A driver holds only its
// address, its type code and the link session of its circle, and talks to
// its device through that session's Send, one command at a time.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/circle.h"
#include "devices/options/options.h"
#include "devices/types/catalogue_type.h"
#include "devices/types/command_info.h"
#include "devices/types/device_type.h"
#include "devices/types/signal.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::devices {

using CirclePtr = std::shared_ptr<converter::Circle>;
// One status byte per port, keyed by port index from 0.
using StatusTable = std::map<int, types::Signal>;

class Device {
 public:
  virtual ~Device() = default;

  virtual std::uint8_t Addr() const = 0;
  virtual CirclePtr Circle() const = 0;
  // The callable command catalogue, names ascending.
  virtual const types::CommandTable& Commands() const = 0;
  // "device_addr" and "device_type" (the model name).
  virtual verrors::Fields Fields() const = 0;
  // Reads the parameter set. A read that fails part-way may still return
  // what it got so far beside the error (each model says what).
  virtual std::pair<options::OptionsPtr, verrors::Error> GetOptions() = 0;
  // Binds the driver to its circle and address and sets its type code.
  virtual verrors::Error Init(CirclePtr circle, std::uint8_t addr) = 0;
  // Runs a catalogue command by name with JSON arguments; the result is
  // null, one value, or a list of values.
  virtual verrors::Result<util::Json> RunCommand(std::string_view name,
                                                 const std::vector<util::Json>& args) = 0;
  virtual void SetCircle(CirclePtr circle) = 0;
  // Each command of this driver is written at most `tries` times when no
  // answer comes (0: the session's count). A device gone missing is asked
  // once, so its silence costs the line one port time-out.
  virtual void SetTries(std::uint8_t /*tries*/) {}
  // Writes the parameters present in the set that the model knows.
  virtual verrors::Error SetOptions(const options::Options& set) = 0;

  virtual bool SignalIsAlarm(types::Signal s) const = 0;
  virtual bool SignalIsBlockOpening(types::Signal s) const = 0;
  virtual bool SignalIsCableBreak(types::Signal s) const = 0;
  virtual bool SignalIsCableShortCircuit(types::Signal s) const = 0;
  virtual bool SignalIsFault(types::Signal s) const = 0;
  virtual bool SignalIsNormal(types::Signal s) const = 0;
  virtual bool SignalIsOff(types::Signal s) const = 0;
  virtual bool SignalIsRC(types::Signal s) const = 0;
  virtual bool SignalIsRelayOn(types::Signal s) const = 0;
  // The model's signal names (shared, read-only).
  virtual const types::SignalTable& Signals() const = 0;
  // The status byte of every port.
  virtual verrors::Result<StatusTable> StatusRequest() = 0;
  virtual types::Type Type() const = 0;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace velmor::devices

namespace velmor::devices::types {

// The link session crosses the catalogue as an interface value: it is never
// a command argument and never shown as a result.
template <>
struct CatalogueType<devices::CirclePtr> {
  static std::string Name() { return "converter.Circle"; }
  static constexpr Kind kKind = Kind::kInterface;
};

}  // namespace velmor::devices::types
