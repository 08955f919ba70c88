#pragma once
// What a port transport offers the session: byte streams, and the interface
// every kind of port connection implements.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "converter/port.h"
#include "verrors/verrors.h"

namespace velmor::converter {

class Circle;

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Outcome of one read or write. `timeout` marks a quiet time-out (the
// deadline passed, or the serial port's own time-out) rather than a fault.
struct IOResult {
  std::size_t count = 0;
  verrors::Error err;
  bool timeout = false;
};

// A byte stream that can be read, written and closed. One reader and one
// writer may use it at the same time; Close may be called from any worker and
// makes a waiting read or write return.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual IOResult Read(std::span<std::uint8_t> buffer) = 0;
  virtual IOResult Write(std::span<const std::uint8_t> data) = 0;
  virtual verrors::Error Close() = 0;
  // Sockets carry deadlines that the session sets before each read and
  // write; the serial device applies its own time-out instead.
  virtual bool HasDeadlines() const { return false; }
  virtual verrors::Error SetReadDeadline(Deadline) { return {}; }
  virtual verrors::Error SetWriteDeadline(Deadline) { return {}; }
};

// One port's transport. Streams are none until connected; the read and the
// write stream of a port may be the same object.
class CircleConnection {
 public:
  virtual ~CircleConnection() = default;
  virtual converter::CirclePort CirclePort() const = 0;
  // Closes the write stream, then the read stream if it is another object
  // (and a listener, where there is one).
  virtual void Close() = 0;
  // Opens the port for `circle` (a port of role none opens nothing).
  virtual verrors::Error Connect(Circle& circle) = 0;
  virtual std::shared_ptr<Stream> ReadConnection() const = 0;
  virtual void SetReadConnection(std::shared_ptr<Stream> stream) = 0;
  virtual void SetWriteConnection(std::shared_ptr<Stream> stream) = 0;
  virtual std::shared_ptr<Stream> WriteConnection() const = 0;
};

}  // namespace velmor::converter
