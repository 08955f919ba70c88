#pragma once
// One detection channel of a device, with its live state.
#include <cstdint>
#include <memory>
#include <string>

#include "types/record_lock.h"
#include "util/json_writer.h"
#include "verrors/verrors.h"

namespace velmor::types {

class Device;

// The fields of a port at one instant.
struct PortState {
  std::uint8_t ID = 0;  // port number, from 0
  std::string Description;
  std::string Tag;
  bool Active = false;  // follows the presence of the device
  std::string Signals;  // names of the signals now reported, sorted, ", "-joined
  bool Alarm = false;
  bool Fault = false;
  bool Off = false;           // the channel is switched off
  bool BlockOpening = false;  // block (case) opening reported on this port
  bool RCActive = false;      // remote control active
  bool CableShortCircuit = false;
  bool CableBreak = false;

  friend bool operator==(const PortState&, const PortState&) = default;
};

class Port {
 public:
  // A port of `device`, inactive. Add it with Device::AddPort.
  static std::shared_ptr<Port> New(const std::shared_ptr<Device>& device, std::uint8_t id);

  std::uint8_t ID() const { return state_.ID; }  // never changes
  PortState State() const;
  std::shared_ptr<Device> GetDevice() const;

  void Found();    // Active true
  void Missing();  // Active false
  bool IsActive() const;

  // Flag setters; each returns whether the value changed.
  bool SetAlarm(bool on);
  bool SetFault(bool on);
  bool SetOff(bool on);
  bool SetRC(bool on);
  bool SetCableShortCircuit(bool on);
  bool SetCableBreak(bool on);
  // Also recomputes the device's BlockOpening.
  bool SetBlockOpening(bool on);
  void SetSignals(std::string signals);
  std::string GetSignals() const;

  // A copy owned by `device` (a device copy), sharing its lock.
  std::shared_ptr<Port> Copy(const std::shared_ptr<Device>& device) const;
  // id, description, tag (when not empty), active, signals, alarm, fault,
  // off, rc_active, cable_short_circuit, cable_break.
  util::Json JSON() const;
  void WriteJSON(util::JsonWriter& w) const;
  // port_id, port_signals, port_alarm, port_rc, port_short_circuit, port_cable_break.
  verrors::Fields Fields() const;
  verrors::Fields LogFields() const { return Fields(); }

 private:
  friend class Device;
  friend class Circle;
  Port(RecordLockPtr lock, std::weak_ptr<Device> device, std::uint8_t id);

  bool SetFlag(bool PortState::*flag, bool on);
  void WriteJSONLocked(util::JsonWriter& w) const;
  verrors::Fields FieldsLocked() const;

  RecordLockPtr mu_;              // the circle's lock; guards everything below
  std::weak_ptr<Device> device_;  // the owner
  PortState state_;
};

}  // namespace velmor::types
