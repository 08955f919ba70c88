#pragma once
// A small Linux serial-port driver: raw mode with the line settings of a
// Config, optional kernel RS-485 mode, reads with a time-out, plain writes.
//
// Errors are plain errors with fixed texts ("serial: timeout", "serial:
// unsupported baud rate 14400", ...). One reader and one writer may use a
// port at the same time; Close may be called while a read waits and makes it
// return.
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>

#include "serial/config.h"
#include "verrors/verrors.h"

namespace velmor::serial {

inline constexpr std::string_view kTimeoutText = "serial: timeout";
// A device that went away. Both end in "EOF", like a closed network stream,
// so that the circle reconnects.
inline constexpr std::string_view kHungUpText = "serial: device hung up: EOF";
inline constexpr std::string_view kLostText = "serial: device lost (input/output error): EOF";
// True for the quiet time-out of Read.
bool IsTimeout(const verrors::Error& err);

// The terminal settings a Config asks for (raw mode, CREAD and CLOCAL set).
// Errors: "serial: unsupported baud rate %v", "... character size %v",
// "... stop bits %v", "... parity %v".
verrors::Result<termios> BuildTermios(const Config& config);

// How long one read waits: the time-out rounded up to whole microseconds,
// none (wait without limit) for 0 or less.
std::optional<std::chrono::microseconds> ReadWaitLimit(util::Duration timeout);

// The kernel's RS-485 record (struct serial_rs485, 32 bytes).
struct RS485Record {
  std::uint32_t flags = 0;
  std::uint32_t delay_rts_before_send = 0;  // ms
  std::uint32_t delay_rts_after_send = 0;   // ms
  std::uint32_t padding[5] = {};
};
static_assert(sizeof(RS485Record) == 32);
RS485Record BuildRS485Record(const RS485Config& config);

struct ReadResult {
  std::size_t count = 0;
  verrors::Error err;
};

class Port {
 public:
  Port();
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens and configures the device for this port alone (an exclusive lock
  // and TIOCEXCL); a device another port holds fails with "serial: %s is in
  // use". On failure the port stays closed.
  verrors::Error Open(const Config& config);
  // Waits up to the time-out for data, then reads what is there. Nothing in
  // time: count 0 and "serial: timeout".
  ReadResult Read(std::span<std::uint8_t> buffer);
  // One write to the device.
  ReadResult Write(std::span<const std::uint8_t> data);
  // Restores the saved settings and closes; nothing on a closed port.
  verrors::Error Close();
  bool IsOpen() const;
  // Runs `use` with the open device's descriptor and the one Close makes
  // readable, which Close waits for; false, without running it, when closed.
  bool WithHandles(const std::function<void(int device, int closing)>& use) const;

 private:
  verrors::Error CloseLocked();

  // Guards fd_ and saved_: reads and writes hold it shared, Open and Close
  // exclusively. Close first wakes a waiting read through wake_fd_.
  mutable std::shared_mutex mu_;
  int fd_ = -1;
  std::optional<termios> saved_;
  std::optional<std::chrono::microseconds> wait_limit_;
  int wake_fd_ = -1;  // eventfd, made once per Port
};

}  // namespace velmor::serial
