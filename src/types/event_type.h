/*
 * Wraps an event kind in a string type that converts implicitly from string_view, C strings and
 * std::string, so the named constants below can be passed or compared wherever an EventType is
 * wanted. Equality compares the text exactly, letter case included. The constants give the
 * published kinds and the messages of the normal-state events that close a condition.
 */
#pragma once
// The kinds of events and their vocabulary.
#include <string>
#include <string_view>

namespace velmor::types {

// A string naming the kind of an event.
class EventType {
 public:
  EventType() = default;
  // Not explicit, so a kEvent constant converts where an EventType is expected, as
  // LogEntry::EventType returns kEventLogEntry.
  EventType(std::string_view text) : text_(text) {}
  EventType(const char* text) : text_(text) {}
  EventType(std::string text) : text_(std::move(text)) {}

  // The reference points into this object and is valid only while it lives.
  const std::string& String() const { return text_; }

  friend bool operator==(const EventType& a, const EventType& b) = default;
  // Lets Type == kEventAlarm compare without building a temporary EventType.
  friend bool operator==(const EventType& a, std::string_view b) { return a.text_ == b; }
  // With only the other two overloads, a literal would need a user-defined conversion for either,
  // which is ambiguous; this exact match resolves it.
  friend bool operator==(const EventType& a, const char* b) { return a.text_ == b; }

 private:
  std::string text_;
};

// Every kind the service publishes, and "error", which only the log consumer knows.
inline constexpr std::string_view kEventAlarm = "alarm";
inline constexpr std::string_view kEventFault = "fault";
inline constexpr std::string_view kEventBlockOpening = "block opening";
inline constexpr std::string_view kEventCableShortCircuit = "cable short circuit";
inline constexpr std::string_view kEventCableBreak = "cable break";
inline constexpr std::string_view kEventNormalState = "normal state";
inline constexpr std::string_view kEventDeviceFound = "device found";
inline constexpr std::string_view kEventDeviceMissing = "device missing";
inline constexpr std::string_view kEventCircleBroken = "circle broken";
inline constexpr std::string_view kEventBrokenCircleRestored = "broken circle restored";
inline constexpr std::string_view kEventRemoteControl = "remote control";
inline constexpr std::string_view kEventActivateDeactivate = "activate/deactivate";
inline constexpr std::string_view kEventLogEntry = "log entry";
inline constexpr std::string_view kEventError = "error";

// Messages of the "normal state" events that end a condition.
inline constexpr std::string_view kNormalAfterAlarm = "Normal state after alarm";
inline constexpr std::string_view kNormalAfterFault = "Normal state after fault";
inline constexpr std::string_view kNormalAfterBlockOpening = "Normal state after block opening";
inline constexpr std::string_view kNormalAfterCableShortCircuit =
    "Normal state after cable short circuit";
inline constexpr std::string_view kNormalAfterCableBreak = "Normal state after cable break";
inline constexpr std::string_view kNormalCircleActiveAgain = "Circle now active again";
inline constexpr std::string_view kNormalCircleReconnected = "Circle reconnect successful";

}  // namespace velmor::types
