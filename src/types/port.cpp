/*
 * Keeps one port's state behind a reader-writer lock shared with its owning device, so every
 * accessor takes that lock shared to read or exclusive to write. Flag changes go through one
 * pointer-to-member setter that reports whether the value changed. JSON and log fields come from
 * Locked helpers that read the state under a lock the caller already holds. A copy is made for a
 * new owner device and takes that device's lock, then copies the state while the source's lock is
 * held shared.
 */
#include "types/port.h"

#include <mutex>

#include "logging/registry.h"
#include "types/device.h"

namespace velmor::types {

Port::Port(RecordLockPtr lock, std::weak_ptr<Device> device, std::uint8_t id)
    : mu_(std::move(lock)), device_(std::move(device)) {
  state_.ID = id;
}

std::shared_ptr<Port> Port::New(const std::shared_ptr<Device>& device, std::uint8_t id) {
  // Without a device the port gets a lock of its own, so it can still be locked; with one it
  // shares the device's lock, making port and device one locked record.
  RecordLockPtr lock = device ? device->mu_ : std::make_shared<RecordLock>();
  // Built with new because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<Port>(new Port(std::move(lock), device, id));
}

PortState Port::State() const {
  std::shared_lock lock(*mu_);
  return state_;
}

std::shared_ptr<Device> Port::GetDevice() const {
  std::shared_lock lock(*mu_);
  return device_.lock();
}

void Port::Found() { SetFlag(&PortState::Active, true); }
void Port::Missing() { SetFlag(&PortState::Active, false); }

bool Port::IsActive() const {
  std::shared_lock lock(*mu_);
  return state_.Active;
}

bool Port::SetFlag(bool PortState::*flag, bool on) {
  std::unique_lock lock(*mu_);
  // Example: with Alarm false, SetAlarm(true) returns true, and a second SetAlarm(true) returns
  // false.
  const bool changed = state_.*flag != on;
  state_.*flag = on;
  return changed;
}

bool Port::SetAlarm(bool on) { return SetFlag(&PortState::Alarm, on); }
bool Port::SetFault(bool on) { return SetFlag(&PortState::Fault, on); }
bool Port::SetOff(bool on) { return SetFlag(&PortState::Off, on); }
bool Port::SetRC(bool on) { return SetFlag(&PortState::RCActive, on); }
bool Port::SetCableShortCircuit(bool on) { return SetFlag(&PortState::CableShortCircuit, on); }
bool Port::SetCableBreak(bool on) { return SetFlag(&PortState::CableBreak, on); }

bool Port::SetBlockOpening(bool on) {
  std::unique_lock lock(*mu_);
  const bool changed = state_.BlockOpening != on;
  state_.BlockOpening = on;
  // The owner's recompute is called while this exclusive lock is still held; a port made by New
  // for that device holds the same lock object.
  if (auto device = device_.lock()) device->SetBlockOpeningLocked();
  return changed;
}

void Port::SetSignals(std::string signals) {
  std::unique_lock lock(*mu_);
  state_.Signals = std::move(signals);
}

std::string Port::GetSignals() const {
  std::shared_lock lock(*mu_);
  return state_.Signals;
}

std::shared_ptr<Port> Port::Copy(const std::shared_ptr<Device>& device) const {
  auto& log = logging::Main();
  if (log.IsLevelEnabled(logging::Level::kDebug)) {
    log.WithFields(Fields()).Debug("Copy device port, try to read lock it");
  }
  // The copy is created and the debug line written before the source lock is taken, because Fields
  // takes and releases that lock itself.
  auto copy = Port::New(device, ID());
  std::shared_lock lock(*mu_);
  copy->state_ = state_;
  return copy;
}

util::Json Port::JSON() const {
  std::string text;
  util::JsonWriter w(text);
  WriteJSON(w);
  return util::Json::parse(text);
}

void Port::WriteJSON(util::JsonWriter& w) const {
  std::shared_lock lock(*mu_);
  WriteJSONLocked(w);
}

void Port::WriteJSONLocked(util::JsonWriter& w) const {
  const PortState& s = state_;
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("description").String(s.Description);
  if (!s.Tag.empty()) w.Key("tag").String(s.Tag);
  w.Key("active").Bool(s.Active);
  w.Key("signals").String(s.Signals);
  w.Key("alarm").Bool(s.Alarm);
  w.Key("fault").Bool(s.Fault);
  w.Key("off").Bool(s.Off);
  w.Key("rc_active").Bool(s.RCActive);
  w.Key("cable_short_circuit").Bool(s.CableShortCircuit);
  w.Key("cable_break").Bool(s.CableBreak);
  w.EndObject();
}

verrors::Fields Port::Fields() const {
  std::shared_lock lock(*mu_);
  return FieldsLocked();
}

verrors::Fields Port::FieldsLocked() const {
  const PortState& s = state_;
  return {{"port_id", s.ID},
          {"port_signals", s.Signals},
          {"port_alarm", s.Alarm},
          {"port_rc", s.RCActive},
          {"port_short_circuit", s.CableShortCircuit},
          {"port_cable_break", s.CableBreak}};
}

}  // namespace velmor::types
