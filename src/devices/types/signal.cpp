/*
 * Decodes a port's status byte against a model's name table: Decode lists the table keys whose
 * bits are set, Meanings then drops the keys a larger held key already implies, and String names
 * one exact value. The four model functions build their tables and classes once, on first call, as
 * function-local statics, and hand out references that stay valid for the program's life.
 */
#include "devices/types/signal.h"

#include <algorithm>
#include <iterator>

#include "util/format.h"

namespace velmor::devices::types {

std::string Signal::String(const SignalTable& table) const {
  if (auto it = table.find(*this); it != table.end()) return it->second;
  return util::Sprintf("unknown signal: %d (0x%02x)", value_, value_);
}

std::vector<Signal> Signal::Decode(const SignalTable& table) const {
  std::vector<Signal> held;
  for (const auto& [key, name] : table) {
    switch (key.Byte()) {
      case 0:
        // Pushed at key 0's place, so it comes first: a clear bit 0 yields Signal(0), named
        // "normal" in each table here, and a set one yields Signal(1), named "alarm".
        held.push_back(Signal(value_ & 1));
        break;
      case 1:
        break;  // bit 0 is reported through key 0
      default:
        if (Has(key.Byte())) held.push_back(key);
    }
  }
  return held;
}

std::vector<Signal> Signal::Meanings(const SignalTable& table) const {
  std::vector<Signal> held = Decode(table);
  // For T value 25, Decode gives {1, 8, 16, 24}; 8 and 16 are covered by 24 and 1 by nothing, so
  // the result is {1, 24}. A key is never covered by itself, and part 0 is never covered, so a
  // clear byte keeps its "normal".
  const auto covered = [&](Signal part) {
    return part.Byte() != 0 && std::ranges::any_of(held, [&](Signal whole) {
             return whole != part && whole.Has(part.Byte());
           });
  };
  std::vector<Signal> out;
  std::ranges::copy_if(held, std::back_inserter(out), [&](Signal s) { return !covered(s); });
  return out;
}

namespace {
// emplace keeps the first of two equal keys.
SignalTable Names(std::initializer_list<std::pair<const std::uint8_t, const char*>> entries) {
  SignalTable t;
  for (const auto& [k, v] : entries) t.emplace(Signal(k), v);
  return t;
}
}  // namespace

// Every key here is a single bit, so Meanings returns the same list as Decode.
const SignalModel& KBSignals() {
  static const SignalModel m{
      Names({{0, "normal"},
             {1, "alarm"},
             {2, "fault"},
             {4, "relay on"},
             {8, "empty slot"},
             {16, "block opening"}}),
      {.normal = 0, .alarm = 1, .fault = 2, .relay_on = 4, .off = 8, .block_opening = 16}};
  return m;
}

const SignalModel& SSignals() {
  static const SignalModel m{
      Names({{0, "normal"}, {1, "alarm"}, {8, "channel is disabled"}, {16, "block opening"}}),
      {.normal = 0, .alarm = 1, .off = 8, .block_opening = 16}};
  return m;
}

const SignalModel& TSignals() {
  static const SignalModel m{Names({{0, "normal"},
                                    {1, "alarm"},
                                    {2, "fault"},
                                    {4, "cable break"},
                                    {8, "off"},
                                    {16, "block opening"},
                                    {24, "cable short circuit"}}),
                             {.normal = 0,
                              .alarm = 1,
                              .fault = 2,
                              .cable_break = 4,
                              .off = 8,
                              .block_opening = 16,
                              .cable_short_circuit = 24}};
  return m;
}

// 32 is a bit of its own, unlike T's 24, so no key in this table covers another.
const SignalModel& QSignals() {
  static const SignalModel m{Names({{0, "normal"},
                                    {1, "alarm"},
                                    {2, "fault"},
                                    {4, "cable break"},
                                    {8, "off"},
                                    {16, "block opening"},
                                    {32, "cable short circuit"},
                                    {128, "remote control"}}),
                             {.normal = 0,
                              .alarm = 1,
                              .fault = 2,
                              .cable_break = 4,
                              .off = 8,
                              .block_opening = 16,
                              .cable_short_circuit = 32,
                              .remote_control = 128}};
  return m;
}

}  // namespace velmor::devices::types
