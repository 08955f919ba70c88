#include "velmorsim/device.h"

namespace velmor::sim {
namespace {

using handlers::PutU16;

}  // namespace

// The T family: two flanks in the status, seven settings per channel, a
// block number, amplitude measurement and remote control. T1 and T2 both
// identify as 76; a T1 shows the off bit (8) on one flank, which is how the
// service tells them apart.
Model TModel(std::string name, bool t1) {
  Model m;
  m.name = std::move(name);
  m.type_code = 76;
  m.status = t1 ? std::vector<std::uint8_t>{0, 8} : std::vector<std::uint8_t>{0, 0};
  m.channel_config = 0x09;  // channel 1 LF, channel 2 HF, channels 3 and 4 off
  m.fw_major = 4;
  m.fw_minor = 2;
  m.scalars = {{"block_number", 1}};
  m.channels = {{"strength", {5, 5, 5, 5}},
                {"threshold", {4, 4, 4, 4}},
                {"accumulation", {2, 2, 2, 2}},
                {"front", {3, 3, 3, 3}},
                {"limit", {1, 1, 1, 1}},
                {"alarm_time", {3, 3, 3, 3}},
                {"self_control_duration", {10, 10, 10, 10}},
                {"amplitude", {1000, 1500, 0, 0}}};
  handlers::AddBase(m);
  m.commands[3] = handlers::Accept();
  // Amplitude: two 16-bit values (the amplitude and half of it), then the
  // strength, threshold and limit codes of the channel. Unlike the settings,
  // the request numbers its channel from 0.
  m.commands[11] = [](Device& d, std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] > 3) return Answer::Fail();
    const int ch = body[0];
    Answer a;
    const int amp = d.channels.at("amplitude")[ch];
    PutU16(a.body, amp);
    PutU16(a.body, amp / 2);
    for (const char* name : {"strength", "threshold", "limit"}) {
      a.body.push_back(static_cast<std::uint8_t>(d.channels.at(name)[ch]));
    }
    return a;
  };
  m.commands[15] = handlers::GetChannel("strength");
  m.commands[17] = handlers::GetChannel("threshold");
  m.commands[19] = handlers::GetChannel("accumulation");
  m.commands[20] = handlers::GetChannel("front");
  m.commands[21] = handlers::GetChannel("limit");
  m.commands[22] = handlers::GetChannel("alarm_time");
  m.commands[23] = handlers::GetChannel("self_control_duration");
  m.commands[32] = handlers::GetScalar("block_number");
  m.commands[45] = handlers::SetChannel("strength", 1, 9);
  // The block number travels less one: body [0x00, n - 1].
  m.commands[46] = [](Device& d, std::span<const std::uint8_t> body) {
    if (body.size() < 2 || body[0] != 0 || body[1] > 127) return Answer::Fail();
    d.scalars.at("block_number") = body[1] + 1;
    return Answer{};
  };
  m.commands[47] = handlers::SetChannel("threshold", 1, 14);
  m.commands[49] = handlers::SetChannel("accumulation", 1, 19);
  m.commands[50] = handlers::SetChannel("front", 1, 10);
  m.commands[51] = handlers::SetChannel("limit", 0, 3);
  m.commands[52] = handlers::SetChannel("alarm_time", 1, 10);
  m.commands[53] = handlers::SetChannel("self_control_duration", 1, 50);
  return m;
}

}  // namespace velmor::sim
