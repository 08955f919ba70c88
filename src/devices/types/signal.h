#pragma once
// The status byte one port of a device reports, and the per-model tables that
// name its bits and classify them.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::devices::types {

class Signal;
// A model's signal names, keyed by signal value. Built once, read-only after.
using SignalTable = std::map<Signal, std::string>;

class Signal {
 public:
  static constexpr std::string_view kCatalogueName = "signals.Signal";

  constexpr Signal() = default;
  constexpr explicit Signal(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t Byte() const { return value_; }
  // Every bit of `flag` is set (so a flag of 0 is always held).
  constexpr bool Has(std::uint8_t flag) const { return (value_ & flag) == flag; }
  // The table's name for this exact value, or "unknown signal: N (0xNN)".
  std::string String(const SignalTable& table) const;
  // The table keys this signal holds. Key 0 stands for bit 0 alone: it yields
  // 1 when the bit is set and 0 when it is clear; key 1 adds nothing by
  // itself; any other key is held when all its bits are set. Order follows
  // the table's keys.
  std::vector<Signal> Decode(const SignalTable& table) const;
  // What the port reports, one meaning per condition: Decode, less the keys
  // whose bits a held key of more bits covers. A T device's short circuit
  // (24) is its own value, not "off" (8) and "block opening" (16) beside it.
  std::vector<Signal> Meanings(const SignalTable& table) const;

  friend constexpr bool operator==(Signal a, Signal b) = default;
  friend constexpr auto operator<=>(Signal a, Signal b) = default;

 private:
  std::uint8_t value_ = 0;
};

// Which decoded signal element answers each classification question of a
// model; an empty entry means the model never reports that condition.
struct SignalClasses {
  std::optional<std::uint8_t> normal = std::nullopt;
  std::optional<std::uint8_t> alarm = std::nullopt;
  std::optional<std::uint8_t> fault = std::nullopt;
  std::optional<std::uint8_t> relay_on = std::nullopt;
  std::optional<std::uint8_t> cable_break = std::nullopt;
  std::optional<std::uint8_t> off = std::nullopt;
  std::optional<std::uint8_t> block_opening = std::nullopt;
  std::optional<std::uint8_t> cable_short_circuit = std::nullopt;
  std::optional<std::uint8_t> remote_control = std::nullopt;
};

// A model family's signal names and classification.
struct SignalModel {
  SignalTable names;
  SignalClasses classes;
};

// The four families' models, built once.
const SignalModel& KBSignals();
const SignalModel& SSignals();
const SignalModel& TSignals();
const SignalModel& QSignals();

}  // namespace velmor::devices::types
