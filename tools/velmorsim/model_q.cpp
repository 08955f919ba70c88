/*
 * Builds the Q model as a Model value: defaults (type 43, firmware 5.4, four status bytes, channel
 * configuration) plus a table of handlers keyed by command number. Each handler takes the device
 * and the request body and returns an Answer. Most getters and setters come from the shared
 * handler factories, while local lambdas cover remote control, amplitude, cross, the record
 * buffer, the clock and channel configuration. Handlers look up the device's scalars and channels
 * by name with at, so every name they use must be among the defaults set here.
 */
#include <chrono>

#include "velmorsim/device.h"

namespace velmor::sim {
namespace {

constexpr std::uint8_t kRemoteControlBit = 128;

using handlers::ChannelIndex;
using handlers::GetChannel;
using handlers::PutU16;
using handlers::SetChannel;

// This is the two-bit channel_config field value that marks an HF channel; channel i uses bits 2i
// and 2i+1. The default 0x19 gives fields 1, 2, 1, 0, so only the second channel is HF.
constexpr int kHF = 2;

// Firmware 5.5 and later store the six cross flags in reverse bit order
// (1 <-> 32, 2 <-> 16, 4 <-> 8); bits 6 and 7 are not used.
std::uint8_t ReverseCross(std::uint8_t v) {
  std::uint8_t out = 0;
  // Example: 0x05 (bits 0 and 2) becomes 0x28 (bits 5 and 3). Bits 6 and 7 are dropped, and
  // applying the reversal twice gives back the low six bits.
  for (int i = 0; i < 6; ++i) {
    if (v & (1 << i)) out |= static_cast<std::uint8_t>(1 << (5 - i));
  }
  return out;
}

std::uint32_t ClockNow(const Device& d) {
  // Adds the whole seconds since the last clock set (command 62), truncated, to the stored value.
  // steady_clock ignores wall-clock changes, and the unsigned sum wraps at 2^32.
  const auto elapsed = std::chrono::steady_clock::now() - d.clock_set_at;
  return d.clock_value + static_cast<std::uint32_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void PutU32(Bytes& out, std::uint32_t v) {
  // Low byte first: 0x12345678 goes out as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Handler GetChannelU16(const char* name) { return handlers::GetChannel16(name); }

// A command that only needs a valid channel byte.
Handler AcceptChannel() {
  // Used for commands 12 and 29: answers success with an empty body whenever ChannelIndex accepts
  // the body, and stores nothing.
  return [](Device&, std::span<const std::uint8_t> body) {
    return ChannelIndex(body) ? Answer{} : Answer::Fail();
  };
}

}  // namespace

// The Q model: four channels (OFF, LF or HF), a large set of per-channel
// settings, the cross setting (reversed from firmware 5.5), a record
// buffer, a clock and measurements.
Model QModel() {
  Model m;
  m.name = "Q";
  m.type_code = 43;
  m.channel_config = 0x19;  // channels 1 and 3 LF, channel 2 HF, channel 4 off
  m.status = {0, 0, 0, 8};
  m.fw_major = 5;
  m.fw_minor = 4;
  m.scalars = {{"block_number", 1},
               {"cross", 0},
               {"alarm_time_compatibility", 1},
               {"record_number", 0},
               {"remote_control_time", 5}};
  m.channels = {
      {"threshold", {50, 50, 50, 50}},
      {"preset", {0, 0, 0, 0}},
      {"strength", {4, 4, 4, 4}},
      {"rejection", {1, 1, 1, 1}},
      {"threshold_num", {10, 10, 10, 10}},
      {"arp", {2, 2, 2, 2}},
      {"impulse", {4, 4, 4, 4}},
      {"pause", {2, 2, 2, 2}},
      {"window", {3, 3, 3, 3}},
      {"impulse_count", {2, 2, 2, 2}},
      {"delay", {3, 3, 3, 3}},
      {"alarm_time", {2, 2, 2, 2}},
      {"cross_lock_time", {3, 3, 3, 3}},
      {"threshold_cut", {10, 10, 10, 10}},
      {"threshold_cut_time", {5, 5, 5, 5}},
      {"rejection_threshold", {0, 0, 0, 0}},
      {"rejection_filter", {0, 0, 0, 0}},
      {"frequency", {50, 50, 50, 50}},
      {"current_level", {300, 300, 300, 300}},
      {"amplitude", {1000, 2000, 1000, 0}},
  };
  // If AddBase puts a handler at a number that is also assigned below, the later assignment wins.
  handlers::AddBase(m);
  // Remote control: every channel reports it for remote_control_time seconds.
  m.commands[3] = [](Device& d, std::span<const std::uint8_t>) {
    // The duration is read when the command arrives, so a new remote_control_time affects only
    // later commands.
    const auto duration = std::chrono::seconds(d.scalars.at("remote_control_time"));
    // Every status port gets the bit, four by default, including the channel that is off.
    for (std::size_t port = 0; port < d.status.size(); ++port)
      d.Raise(port, kRemoteControlBit, duration);
    return Answer{};
  };
  m.commands[10] = GetChannel("threshold");
  // Amplitude: an HF channel answers four 16-bit values and the strength,
  // any other channel two 16-bit values and the strength.
  m.commands[11] = [](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch) return Answer::Fail();
    const int amp = d.channels.at("amplitude")[*ch];
    // Example with the defaults: the second channel (amplitude 2000, HF) answers 2000, 1000, 500,
    // 250 and strength 4, while the first (amplitude 1000, LF) answers 1000, 500 and 4.
    const bool hf = ((d.channel_config >> (2 * *ch)) & 3) == kHF;
    Answer a;
    PutU16(a.body, amp);
    PutU16(a.body, amp / 2);
    if (hf) {
      PutU16(a.body, amp / 4);
      PutU16(a.body, amp / 8);
    }
    a.body.push_back(static_cast<std::uint8_t>(d.channels.at("strength")[*ch]));
    return a;
  };
  m.commands[12] = AcceptChannel();
  m.commands[13] = GetChannelU16("frequency");
  m.commands[14] = GetChannel("preset");
  m.commands[15] = GetChannel("strength");
  m.commands[16] = GetChannel("rejection");
  m.commands[17] = GetChannel("threshold_num");
  m.commands[18] = GetChannel("arp");
  m.commands[19] = GetChannel("impulse");
  m.commands[20] = GetChannel("pause");
  m.commands[21] = GetChannel("window");
  m.commands[22] = GetChannel("impulse_count");
  m.commands[23] = [](Device& d, std::span<const std::uint8_t> body) {
    if (!ChannelIndex(body)) return Answer::Fail();
    // The channel byte is only checked; every channel gets the same single scalar.
    return Answer{true, {static_cast<std::uint8_t>(d.scalars.at("alarm_time_compatibility"))}};
  };
  m.commands[24] = [](Device& d, std::span<const std::uint8_t>) {
    const auto cross = static_cast<std::uint8_t>(d.scalars.at("cross"));
    // cross is stored in plain bit order and reversed only on the wire, mirroring what command 54
    // does.
    return Answer{true, {d.CrossReversed() ? ReverseCross(cross) : cross}};
  };
  m.commands[25] = GetChannel("delay");
  m.commands[26] = GetChannel("alarm_time");
  m.commands[28] = GetChannel("cross_lock_time");
  m.commands[29] = AcceptChannel();
  m.commands[30] = GetChannelU16("amplitude");
  m.commands[31] = GetChannelU16("current_level");
  m.commands[32] = handlers::GetScalar("block_number");
  m.commands[33] = GetChannel("threshold_cut");
  m.commands[34] = GetChannel("threshold_cut_time");
  // Last record: the record number (32-bit, low first), then each port's status.
  m.commands[35] = [](Device& d, std::span<const std::uint8_t>) {
    Answer a;
    // With record number 3 and the default status, the body is 03 00 00 00 00 00 00 08.
    PutU32(a.body, static_cast<std::uint32_t>(d.scalars.at("record_number")));
    a.body.insert(a.body.end(), d.status.begin(), d.status.end());
    return a;
  };
  m.commands[36] = [](Device& d, std::span<const std::uint8_t>) {
    // Only the record number is cleared; the status bytes are left as they are.
    d.scalars.at("record_number") = 0;
    return Answer{};
  };
  m.commands[37] = [](Device& d, std::span<const std::uint8_t>) {
    Answer a;
    PutU32(a.body, ClockNow(d));
    return a;
  };
  m.commands[44] = SetChannel("preset", 0, 7);
  m.commands[45] = SetChannel("strength", 1, 8);
  m.commands[46] = SetChannel("rejection", 0, 16);
  m.commands[47] = SetChannel("threshold_num", 0, 29);
  m.commands[48] = SetChannel("arp", 0, 5);
  m.commands[49] = SetChannel("impulse", 2, 14);
  m.commands[50] = SetChannel("pause", 1, 9);
  m.commands[51] = SetChannel("window", 0, 11);
  m.commands[52] = SetChannel("impulse_count", 1, 10);
  m.commands[53] = handlers::SetScalar("alarm_time_compatibility", 1, 5);
  // Older firmware sends the cross byte alone; 5.5 and later send 0x00 and
  // the reversed byte. A body of the other form is refused.
  m.commands[54] = [](Device& d, std::span<const std::uint8_t> body) {
    if (d.CrossReversed()) {
      // Example in the reversed form: body 00 28 stores 0x05, which command 24 sends back as 0x28.
      if (body.size() != 2 || body[0] != 0) return Answer::Fail();
      d.scalars.at("cross") = ReverseCross(body[1]);
    } else {
      if (body.size() != 1) return Answer::Fail();
      d.scalars.at("cross") = body[0];
    }
    return Answer{};
  };
  m.commands[55] = SetChannel("delay", 2, 13);
  m.commands[56] = [](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    // body[1] is the new two-bit field, and the mask clears only this channel's field before
    // OR-ing it in. For example, setting channel index 3 to 2 turns 0x19 into 0x99, which makes
    // command 11 answer the long HF form for that channel.
    if (!ch || body.size() < 2 || body[1] > 3) return Answer::Fail();
    const int shift = 2 * *ch;
    d.channel_config =
        static_cast<std::uint8_t>((d.channel_config & ~(3 << shift)) | (body[1] << shift));
    return Answer{};
  };
  m.commands[57] = SetChannel("rejection_threshold", 0, 255);
  m.commands[58] = SetChannel("cross_lock_time", 1, 10);
  m.commands[59] = SetChannel("rejection_filter", 0, 16);
  m.commands[60] = SetChannel("threshold_cut", 0, 29);
  m.commands[61] = SetChannel("threshold_cut_time", 1, 15);
  m.commands[62] = [](Device& d, std::span<const std::uint8_t> body) {
    // Four bytes, low first; any further bytes are ignored.
    if (body.size() < 4) return Answer::Fail();
    d.clock_value =
        static_cast<std::uint32_t>(body[0]) | (static_cast<std::uint32_t>(body[1]) << 8) |
        (static_cast<std::uint32_t>(body[2]) << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
    // Resetting the base point makes ClockNow count on from the value just set.
    d.clock_set_at = std::chrono::steady_clock::now();
    return Answer{};
  };
  m.commands[63] = SetChannel("alarm_time", 1, 5);
  return m;
}

}  // namespace velmor::sim
