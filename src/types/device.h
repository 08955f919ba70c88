#pragma once
// One device found on a circle: its driver, its ports and its live state.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "types/base_device.h"
#include "types/device_info.h"
#include "types/port.h"
#include "types/record_lock.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::devices {
class Device;  // devices/device.h
namespace options {
class Options;  // devices/options/options.h
}
namespace types {
struct CommandInfo;  // devices/types/command_info.h
using CommandTable = std::map<std::string, CommandInfo>;
}  // namespace types
}  // namespace velmor::devices

namespace velmor::types {

// What a device's JSON shows beside its state.
struct JSONParts {
  bool commands = true;  // the command catalogue
  // The last parameters read, put into JSON form while writing (live records
  // keep them only as Options; copies carry their JSON form already).
  bool live_options = false;
};

class Circle;

// The scalar fields of a device at one instant.
struct DeviceState {
  std::string Description;     // operator text
  std::string Tag;             // operator label
  std::string Type;            // model name, "Unknown" for an unlisted code
  BaseDevice Base;             // presence and enabled state
  util::Time StatusUpdatedAt;  // last status poll, successful or not
  bool BlockOpening = false;   // any port reports block opening
  int FailsCount = 0;          // consecutive failed polls
};

using PortTable = std::map<std::uint8_t, std::shared_ptr<Port>>;
using OptionsPtr = std::shared_ptr<devices::options::Options>;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // A device of `circle` (its owner and lock) at bus address `addr`, talking
  // through `driver` (whose address it is). Add it with Circle::AddDevice.
  static std::shared_ptr<Device> New(const std::shared_ptr<Circle>& circle,
                                     std::shared_ptr<devices::Device> driver, std::uint8_t addr);
  // A device of `circle` for a driver found by discovery: the driver's
  // address, the model name of its type code and its command catalogue.
  static std::shared_ptr<Device> FromDriver(const std::shared_ptr<Circle>& circle,
                                            std::shared_ptr<devices::Device> driver);

  // The driver; none for a record without one.
  std::shared_ptr<devices::Device> GetDevice() const { return driver_; }
  std::uint8_t Addr() const { return addr_; }
  // The circle ID, "." and the decimal address.
  std::string ID() const;
  std::shared_ptr<Circle> GetCircle() const;

  DeviceState State() const;
  std::string Type() const;
  void SetType(std::string type);
  // ID, "device", Tag, Description, Enabled.
  DeviceInfo Info() const;
  // Takes Tag, Description and Enabled as stored (Enabled without the
  // circle check of Enable).
  void SetInfo(const DeviceInfo& info);

  // Ports.
  PortTable GetPorts() const;
  std::shared_ptr<Port> GetPort(std::uint8_t id) const;
  // The port with that number; a new active one is added when there is none.
  std::shared_ptr<Port> EnsurePort(std::uint8_t id);
  // Adds or replaces the port under its number; a port made for another
  // device is ignored.
  void AddPort(std::shared_ptr<Port> port);

  // Presence: the BaseDevice operation, then every port active / inactive.
  void Found();
  void Missing();
  bool IsActive() const;
  // Fails with "circle is disabled" while the owning circle is disabled.
  verrors::Error Enable();
  void Disable();
  bool IsEnabled() const;
  void SetUpdatedAt(util::Time t);
  util::Time StatusUpdatedAt() const;
  void SetStatusUpdatedAt(util::Time t);
  int FailsCount() const;
  void SetFailsCount(int n);
  bool IsBlockOpening() const;
  // Recomputes BlockOpening from the ports.
  void SetBlockOpening();

  // Shows the driver's command catalogue (nullptr or an empty one: none).
  void SetCommands(const devices::types::CommandTable* commands);
  // The last parameters read from the device; may be absent.
  OptionsPtr Options() const;
  void SetOptions(OptionsPtr options);
  // Parameters as a JSON object; filled only in copies.
  util::Json OptionsForJSON() const;
  void SetOptionsForJSON(util::Json options);

  // A copy owned by `circle` (a circle copy): the driver reference, texts,
  // presence, StatusUpdatedAt, BlockOpening, copies of the ports, the
  // catalogue, and OptionsForJSON made from Options. Not Options nor FailsCount.
  std::shared_ptr<Device> Copy(const std::shared_ptr<Circle>& circle) const;
  // ports, description, tag, type, commands, active, founded_at, missing_at,
  // updated_at, enabled, missing, status_updated_at, block_opening, options;
  // tag, commands and options only when not empty.
  util::Json JSON() const;
  // The same, written as text.
  void WriteJSON(util::JsonWriter& w) const;
  // device_id, device_type, device_enabled.
  verrors::Fields Fields() const;
  verrors::Fields LogFields() const { return Fields(); }

 private:
  friend class Port;
  friend class Circle;
  using LogLines = std::vector<std::pair<const char*, verrors::Fields>>;

  Device(RecordLockPtr lock, std::weak_ptr<Circle> circle, std::shared_ptr<devices::Device> driver,
         std::uint8_t addr);

  std::string IDLocked() const;
  void FoundLocked();
  void MissingLocked();
  void SetBlockOpeningLocked();
  bool HasProblemLocked() const;
  // With `lines`, the debug lines of the walk are collected there to be
  // written once the lock is released.
  std::shared_ptr<Device> CopyLocked(const std::shared_ptr<Circle>& circle, LogLines* lines) const;
  void WriteJSONLocked(util::JsonWriter& w, JSONParts parts = {}) const;
  verrors::Fields FieldsLocked() const;

  RecordLockPtr mu_;  // the circle's lock; guards everything below but the constants
  const std::weak_ptr<Circle> circle_;
  const std::shared_ptr<devices::Device> driver_;
  const std::uint8_t addr_;
  PortTable ports_;
  DeviceState state_;
  std::shared_ptr<const std::string> commands_json_;  // the catalogue as JSON text
  OptionsPtr options_;
  util::Json options_json_ = util::Json::object();
};

}  // namespace velmor::types
