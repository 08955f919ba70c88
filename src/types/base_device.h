#pragma once
// Presence and switch state, shared by circles and devices.
#include "util/json_writer.h"
#include "util/time.h"

namespace velmor::types {

// A plain value; the record that holds it guards it with its lock.
struct BaseDevice {
  bool Active = false;         // present and answering
  util::Time FoundedAt;        // last time it was found
  util::Time MissingAt;        // time it went missing; zero while present
  util::Time UpdatedAt;        // last change of presence or last successful poll
  bool Enabled = false;        // switched on by the operator
  bool DeviceMissing = false;  // set by the first Missing, cleared by Found

  // Active, found and updated now, no longer missing.
  void Found();
  // Inactive and updated now; the first loss since the last Found keeps its time.
  void Missing();
  void Enable() { Enabled = true; }
  void Disable() { Enabled = false; }
  bool IsEnabled() const { return Enabled; }

  // Writes the members active, founded_at, missing_at, updated_at, enabled, missing.
  void WriteMembers(util::JsonWriter& w) const;

  friend bool operator==(const BaseDevice&, const BaseDevice&) = default;
};

}  // namespace velmor::types
