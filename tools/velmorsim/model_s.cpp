#include "velmorsim/device.h"

namespace velmor::sim {

// The S family (S1 to S4): one port, four settings with one-byte commands,
// two measurements, and a command that moves the device to a new address.
Model SModel(std::string name, std::uint8_t type_code) {
  Model m;
  m.name = std::move(name);
  m.type_code = type_code;
  m.status = {0};
  m.fw_major = 3;
  m.fw_minor = 1;
  m.scalars = {
      {"sensitivity_threshold", 5}, {"current_mode", 0},        {"letter", 0}, {"speed", 1},
      {"signal_strength", 120},     {"signal_to_threshold", 30}};
  handlers::AddBase(m);
  m.commands[6] = [](Device& d, std::span<const std::uint8_t> body) {
    if (body.empty()) return Answer::Fail();
    d.next_addr = body[0];
    return Answer{true, {body[0]}};
  };
  m.commands[101] = handlers::GetScalar("signal_strength");
  m.commands[102] = handlers::GetScalar("sensitivity_threshold");
  m.commands[103] = handlers::GetScalar("current_mode");
  m.commands[104] = handlers::GetScalar("letter");
  m.commands[105] = handlers::GetScalar("speed");
  m.commands[106] = handlers::GetScalar("signal_to_threshold");
  m.commands[112] = handlers::SetScalar("sensitivity_threshold", 0, 15);
  m.commands[113] = handlers::SetScalar("current_mode", 0, 2);
  m.commands[114] = handlers::SetScalar("letter", 0, 7);
  m.commands[115] = handlers::SetScalar("speed", 0, 2);
  return m;
}

}  // namespace velmor::sim
