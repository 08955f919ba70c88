#include "velmorsim/device.h"

namespace velmor::sim {
namespace {

using handlers::ChannelIndex;
using handlers::PutU16;

constexpr std::uint8_t kOutputSlot = 2;
constexpr std::uint8_t kRelayOnBit = 4;

int SlotKind(const Device& d, int index) { return (d.channel_config >> (2 * index)) & 3; }

// Relay timing in a body at `at`: timeout and interval, two bytes each, low first.
bool ReadTiming(std::span<const std::uint8_t> body, std::size_t at, int& timeout, int& interval) {
  if (body.size() < at + 4) return false;
  timeout = body[at] | (body[at + 1] << 8);
  interval = body[at + 2] | (body[at + 3] << 8);
  return timeout <= 300 && interval <= 120;
}

}  // namespace

// The input/output block: four slots (input, output or empty), bounds per
// input channel, relays on output channels, and a block number.
Model KBModel() {
  Model m;
  m.name = "KB";
  m.type_code = 1;
  m.channel_config = 0x19;  // slot 1 input, slot 2 output, slot 3 input, slot 4 empty
  m.status = {0, 0, 0, 8};  // an empty slot reports 8
  m.fw_major = 2;
  m.fw_minor = 3;
  m.scalars = {{"block_number", 1},  {"relay_invert", 0},        {"alarm_relay_1", 0},
               {"alarm_relay_2", 0}, {"alarm_relay_timeout", 0}, {"alarm_relay_interval", 0}};
  m.channels = {{"lower_bound", {500, 500, 500, 500}}, {"upper_bound", {3500, 3500, 3500, 3500}},
                {"channel_type", {0, 0, 0, 0}},        {"measured", {2000, 0, 2100, 0}},
                {"relay_timeout", {0, 0, 0, 0}},       {"relay_interval", {0, 0, 0, 0}}};
  handlers::AddBase(m);
  // Channel parameters: lower bound, upper bound (16-bit, low first), channel type.
  m.commands[6] = [](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch) return Answer::Fail();
    Answer a;
    PutU16(a.body, d.channels.at("lower_bound")[*ch]);
    PutU16(a.body, d.channels.at("upper_bound")[*ch]);
    a.body.push_back(static_cast<std::uint8_t>(d.channels.at("channel_type")[*ch]));
    return a;
  };
  // Input board: measured value, lower bound, upper bound (this one high byte
  // first, as the board sends it), relay timeout and interval.
  m.commands[11] = [](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch) return Answer::Fail();
    Answer a;
    PutU16(a.body, d.channels.at("measured")[*ch]);
    PutU16(a.body, d.channels.at("lower_bound")[*ch]);
    const int upper = d.channels.at("upper_bound")[*ch];
    a.body.push_back(static_cast<std::uint8_t>(upper >> 8));
    a.body.push_back(static_cast<std::uint8_t>(upper & 0xff));
    PutU16(a.body, d.channels.at("relay_timeout")[*ch]);
    PutU16(a.body, d.channels.at("relay_interval")[*ch]);
    return a;
  };
  m.commands[32] = handlers::GetScalar("block_number");
  m.commands[40] = [](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    int timeout = 0, interval = 0;
    if (!ch || SlotKind(d, *ch) != kOutputSlot || !ReadTiming(body, 1, timeout, interval))
      return Answer::Fail();
    d.channels.at("relay_timeout")[*ch] = timeout;
    d.channels.at("relay_interval")[*ch] = interval;
    // The relay stays on for its timeout in seconds; 0 keeps it on.
    d.Raise(static_cast<std::size_t>(*ch), kRelayOnBit, std::chrono::seconds(timeout));
    return Answer{};
  };
  m.commands[41] = handlers::GetChannel16("measured");
  m.commands[42] = handlers::SetChannel16("lower_bound", 0, 4000, 100);
  m.commands[43] = handlers::SetChannel16("upper_bound", 0, 4000, 100);
  m.commands[44] = handlers::SetChannel("channel_type", 0, 1);
  m.commands[45] = [](Device& d, std::span<const std::uint8_t> body) {
    int timeout = 0, interval = 0;
    if (!ReadTiming(body, 2, timeout, interval)) return Answer::Fail();
    d.scalars.at("alarm_relay_1") = body[0];
    d.scalars.at("alarm_relay_2") = body[1];
    d.scalars.at("alarm_relay_timeout") = timeout;
    d.scalars.at("alarm_relay_interval") = interval;
    return Answer{};
  };
  m.commands[46] = handlers::SetScalar("relay_invert", 0, 255);
  return m;
}

}  // namespace velmor::sim
