/*
 * Keeps one device record of a circle: its driver, its port records and its scalar state. Each
 * record shares the lock of its circle, and ports share it too, so one lock guards a circle's
 * whole tree. Public methods take that lock, shared to read and exclusive to write, and then call
 * a Locked variant. Circle, a friend, calls those Locked variants directly while it already holds
 * the lock. Copy builds a detached snapshot for a circle copy, and the JSON writers serialise the
 * state under the shared lock.
 */
#include "types/device.h"

#include <mutex>

#include "devices/device.h"
#include "devices/options/options.h"
#include "devices/types/command_info.h"
#include "logging/registry.h"
#include "types/circle.h"
#include "types/json_fields.h"
#include "util/format.h"

namespace velmor::types {

// Private; records are made through New so that the lock and the owner agree.
Device::Device(RecordLockPtr lock, std::weak_ptr<Circle> circle,
               std::shared_ptr<devices::Device> driver, std::uint8_t addr)
    : mu_(std::move(lock)), circle_(std::move(circle)), driver_(std::move(driver)), addr_(addr) {}

std::shared_ptr<Device> Device::New(const std::shared_ptr<Circle>& circle,
                                    std::shared_ptr<devices::Device> driver, std::uint8_t addr) {
  // With a circle the device uses the circle's lock. Without one it gets a lock of its own, so its
  // methods still work.
  RecordLockPtr lock = circle ? circle->mu_ : std::make_shared<RecordLock>();
  // Uses new because the constructor is private to make_shared.
  return std::shared_ptr<Device>(new Device(std::move(lock), circle, std::move(driver), addr));
}

std::shared_ptr<Device> Device::FromDriver(const std::shared_ptr<Circle>& circle,
                                           std::shared_ptr<devices::Device> driver) {
  // A missing driver gives a record at address 0, with an empty type and no catalogue.
  if (!driver) return New(circle, nullptr, 0);
  const std::uint8_t addr = driver->Addr();
  auto d = New(circle, driver, addr);
  d->state_.Type = driver->Type().String();
  const auto& commands = driver->Commands();
  // An empty catalogue leaves commands_json_ null, so the JSON has no "commands" key.
  if (!commands.empty()) d->commands_json_ = devices::types::CommandTableText(commands);
  return d;
}

std::string Device::ID() const {
  std::shared_lock lock(*mu_);
  return IDLocked();
}

std::string Device::IDLocked() const {
  const auto circle = circle_.lock();
  // The circle's base_ is read under the device's lock, which is the circle's own lock when the
  // circle made it. Circle "A" with address 12 gives "A.12", and a gone circle gives ".12".
  return util::Sprintf("%s.%d", circle ? circle->base_.ID : std::string(), addr_);
}

std::shared_ptr<Circle> Device::GetCircle() const { return circle_.lock(); }

DeviceState Device::State() const {
  std::shared_lock lock(*mu_);
  return state_;
}

std::string Device::Type() const {
  std::shared_lock lock(*mu_);
  return state_.Type;
}

void Device::SetType(std::string type) {
  std::unique_lock lock(*mu_);
  state_.Type = std::move(type);
}

DeviceInfo Device::Info() const {
  std::shared_lock lock(*mu_);
  return {IDLocked(), std::string(kDeviceInfoDevice), state_.Tag, state_.Description,
          state_.Base.Enabled};
}

void Device::SetInfo(const DeviceInfo& info) {
  std::unique_lock lock(*mu_);
  state_.Tag = info.Tag;
  state_.Description = info.Description;
  state_.Base.Enabled = info.Enabled;
}

PortTable Device::GetPorts() const {
  std::shared_lock lock(*mu_);
  return ports_;
}

std::shared_ptr<Port> Device::GetPort(std::uint8_t id) const {
  std::shared_lock lock(*mu_);
  const auto it = ports_.find(id);
  return it == ports_.end() ? nullptr : it->second;
}

std::shared_ptr<Port> Device::EnsurePort(std::uint8_t id) {
  std::unique_lock lock(*mu_);
  // operator[] inserts a null slot for a new number, which is then filled with an active port.
  // That port shares this device's lock and points back to it.
  auto& port = ports_[id];
  if (!port) {
    port = std::shared_ptr<Port>(new Port(mu_, weak_from_this(), id));
    port->state_.Active = true;
  }
  return port;
}

void Device::AddPort(std::shared_ptr<Port> port) {
  // A port of another device would be guarded by another lock.
  if (!port || port->mu_ != mu_ || port->device_.lock().get() != this) return;
  std::unique_lock lock(*mu_);
  ports_[port->ID()] = std::move(port);
}

void Device::Found() {
  std::unique_lock lock(*mu_);
  FoundLocked();
}

void Device::FoundLocked() {
  state_.Base.Found();
  // Found resets the driver's tries to 0, and Missing sets them to 1.
  if (driver_) driver_->SetTries(0);
  for (auto& [id, port] : ports_) port->state_.Active = true;
}

void Device::Missing() {
  std::unique_lock lock(*mu_);
  MissingLocked();
}

void Device::MissingLocked() {
  state_.Base.Missing();
  if (driver_) driver_->SetTries(1);
  for (auto& [id, port] : ports_) port->state_.Active = false;
}

bool Device::IsActive() const {
  std::shared_lock lock(*mu_);
  return state_.Base.Active;
}

verrors::Error Device::Enable() {
  std::unique_lock lock(*mu_);
  const auto circle = circle_.lock();
  // Enabling fails both while the circle is disabled and once the circle is gone.
  if (circle && circle->base_device_.Enabled) {
    state_.Base.Enable();
    return {};
  }
  return verrors::VelmorError::New(FieldsLocked())
      .Type("circle is disabled")
      .Messagef("circle for device is disabled: %s", IDLocked());
}

void Device::Disable() {
  std::unique_lock lock(*mu_);
  state_.Base.Disable();
}

bool Device::IsEnabled() const {
  std::shared_lock lock(*mu_);
  return state_.Base.Enabled;
}

void Device::SetUpdatedAt(util::Time t) {
  std::unique_lock lock(*mu_);
  state_.Base.UpdatedAt = t;
}

util::Time Device::StatusUpdatedAt() const {
  std::shared_lock lock(*mu_);
  return state_.StatusUpdatedAt;
}

void Device::SetStatusUpdatedAt(util::Time t) {
  std::unique_lock lock(*mu_);
  state_.StatusUpdatedAt = t;
}

int Device::FailsCount() const {
  std::shared_lock lock(*mu_);
  return state_.FailsCount;
}

void Device::SetFailsCount(int n) {
  std::unique_lock lock(*mu_);
  state_.FailsCount = n;
}

bool Device::IsBlockOpening() const {
  std::shared_lock lock(*mu_);
  return state_.BlockOpening;
}

void Device::SetBlockOpening() {
  std::unique_lock lock(*mu_);
  SetBlockOpeningLocked();
}

void Device::SetBlockOpeningLocked() {
  bool any = false;
  // With no ports the result is false, so the flag is cleared.
  for (const auto& [id, port] : ports_) any = any || port->state_.BlockOpening;
  if (state_.BlockOpening != any) state_.BlockOpening = any;
}

bool Device::HasProblemLocked() const {
  // A device has a problem when opening is blocked or any port reports an alarm, cable break,
  // short circuit or fault.
  if (state_.BlockOpening) return true;
  for (const auto& [id, port] : ports_) {
    const PortState& s = port->state_;
    if (s.Alarm || s.CableBreak || s.CableShortCircuit || s.Fault) return true;
  }
  return false;
}

void Device::SetCommands(const devices::types::CommandTable* commands) {
  // The catalogue text is built before the lock is taken, so the exclusive lock covers only the
  // pointer swap.
  auto text =
      commands && !commands->empty() ? devices::types::CommandTableText(*commands) : nullptr;
  std::unique_lock lock(*mu_);
  commands_json_ = std::move(text);
}

OptionsPtr Device::Options() const {
  std::shared_lock lock(*mu_);
  return options_;
}

void Device::SetOptions(OptionsPtr options) {
  std::unique_lock lock(*mu_);
  options_ = std::move(options);
}

util::Json Device::OptionsForJSON() const {
  std::shared_lock lock(*mu_);
  return options_json_;
}

void Device::SetOptionsForJSON(util::Json options) {
  std::unique_lock lock(*mu_);
  // A value that is not an object, such as null or an array, is stored as an empty object.
  options_json_ = options.is_object() ? std::move(options) : util::Json::object();
}

std::shared_ptr<Device> Device::Copy(const std::shared_ptr<Circle>& circle) const {
  LogLines lines;
  // The debug level is checked once. Lines are collected only when it is on and are printed at
  // 489, after the shared lock is released.
  const bool debug = logging::Main().IsLevelEnabled(logging::Level::kDebug);
  std::shared_ptr<Device> copy;
  {
    std::shared_lock lock(*mu_);
    copy = CopyLocked(circle, debug ? &lines : nullptr);
  }
  for (auto& [message, fields] : lines) logging::Main().WithFields(fields).Debug(message);
  return copy;
}

std::shared_ptr<Device> Device::CopyLocked(const std::shared_ptr<Circle>& circle,
                                           LogLines* lines) const {
  if (lines != nullptr) {
    verrors::Fields fields = FieldsLocked();
    if (const auto owner = circle_.lock()) {
      // emplace keeps the device's own keys when the circle fields have the same names.
      for (auto& [k, v] : owner->FieldsLocked()) fields.emplace(k, v);
    }
    lines->emplace_back("Copy device, try to read lock it", std::move(fields));
  }
  // The copy takes the lock of the new circle, or a fresh lock when that circle is null.
  auto copy = Device::New(circle, driver_, addr_);
  // The copy is not shared yet: its fields are written without its lock.
  copy->state_ = state_;
  // The failure count is not carried over, and options_ stays null in the copy. Only its JSON form
  // at 507 is kept.
  copy->state_.FailsCount = 0;
  copy->commands_json_ = commands_json_;
  if (options_) copy->options_json_ = options_->Map();
  for (const auto& [id, port] : ports_) {
    if (lines != nullptr)
      lines->emplace_back("Copy device port, try to read lock it", port->FieldsLocked());
    // Each port copy shares the copy's lock and points to the copy, not to the original device.
    auto port_copy = std::shared_ptr<Port>(new Port(copy->mu_, copy, id));
    port_copy->state_ = port->state_;
    copy->ports_.emplace(id, std::move(port_copy));
  }
  return copy;
}

util::Json Device::JSON() const {
  std::string text;
  util::JsonWriter w(text);
  WriteJSON(w);
  // The text writer is the single serialiser, and its output is parsed back into a Json value.
  return util::Json::parse(text);
}

void Device::WriteJSON(util::JsonWriter& w) const {
  std::shared_lock lock(*mu_);
  WriteJSONLocked(w);
}

void Device::WriteJSONLocked(util::JsonWriter& w, JSONParts parts) const {
  w.BeginObject();
  w.Key("ports");
  detail::WriteDecimalKeyed(w, ports_,
                            [&](const std::shared_ptr<Port>& p) { p->WriteJSONLocked(w); });
  w.Key("description").String(state_.Description);
  if (!state_.Tag.empty()) w.Key("tag").String(state_.Tag);
  w.Key("type").String(state_.Type);
  if (parts.commands && commands_json_) w.Key("commands").Raw(*commands_json_);
  state_.Base.WriteMembers(w);
  w.Key("status_updated_at").String(state_.StatusUpdatedAt.Format());
  w.Key("block_opening").Bool(state_.BlockOpening);
  // Live options are used only when they are asked for and present. Otherwise the stored JSON form
  // is written, which is what copies carry.
  if (parts.live_options && options_) {
    const auto options = options_->Map();
    // Live options that map to nothing add no "options" key.
    if (!options.empty()) w.Key("options").Value(options);
  } else if (!options_json_.empty()) {
    w.Key("options").Value(options_json_);
  }
  w.EndObject();
}

verrors::Fields Device::Fields() const {
  std::shared_lock lock(*mu_);
  return FieldsLocked();
}

verrors::Fields Device::FieldsLocked() const {
  return {{"device_id", IDLocked()},
          {"device_type", state_.Type},
          {"device_enabled", state_.Base.Enabled}};
}

}  // namespace velmor::types
