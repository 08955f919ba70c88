#pragma once
// Line settings of one serial port, as a circle's port description carries them.
#include <string>

#include "util/time.h"

namespace velmor::serial {

// Kernel RS-485 mode of the line driver.
struct RS485Config {
  bool Enabled = false;
  util::Duration DelayRtsBeforeSend{};  // passed to the kernel in whole milliseconds
  util::Duration DelayRtsAfterSend{};
  bool RtsHighDuringSend = false;
  bool RtsHighAfterSend = false;
  bool RxDuringTx = false;

  friend bool operator==(const RS485Config&, const RS485Config&) = default;
};

struct Config {
  std::string Address;       // device path
  int BaudRate = 0;          // bit/s; 0 means 19200
  int DataBits = 0;          // 5..8; 0 means 8
  int StopBits = 0;          // 0 or 1 means one stop bit, 2 two
  std::string Parity;        // "N", "O", "E"; empty means even
  util::Duration Timeout{};  // wait of one read; 0 or less waits without limit
  RS485Config RS485;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velmor::serial
