#pragma once
// What a port transport offers the session: byte streams, and the interface
// every kind of port connection implements.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "converter/port.h"
#include "verrors/verrors.h"

namespace velmor::converter {

class Circle;

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Port time-outs used for I/O deadlines and reply waits are kept in this
// range: a shorter one would spin on deadlines already past, a longer one
// is a configuration mistake (and could overflow the clock).
inline constexpr util::Duration kMinIOTimeout = std::chrono::milliseconds(10);
inline constexpr util::Duration kMaxIOTimeout = std::chrono::hours(1);

// A port time-out brought into [kMinIOTimeout, kMaxIOTimeout]; zero or less
// (no time-out) stays as it is.
inline util::Duration IOTimeout(util::Duration port_timeout) {
  if (port_timeout <= util::Duration::zero()) return port_timeout;
  return std::clamp(port_timeout, kMinIOTimeout, kMaxIOTimeout);
}

// now + d, saturating at kNoDeadline instead of overflowing; d <= 0 is now.
inline Deadline DeadlineAfter(util::Duration d) {
  const Deadline now = std::chrono::steady_clock::now();
  if (d <= util::Duration::zero()) return now;
  const auto step = std::chrono::duration_cast<Deadline::duration>(d);
  if (step >= kNoDeadline - now) return kNoDeadline;
  return now + step;
}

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
  // What a wait for input watches: `data` is readable when input (or the
  // peer's end) is there, `closed` once Close has begun.
  struct WaitHandles {
    int data = -1;
    int closed = -1;
  };
  // Runs `use` with the stream's descriptors, which Close cannot close
  // meanwhile (it makes `closed` readable, then waits for `use` to return).
  // False, without running it, once the stream is closed or for a stream
  // without descriptors.
  virtual bool WithHandles(const std::function<void(WaitHandles)>& /*use*/) const { return false; }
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
  // The read stream; while there is none (a "tcp-client" port that no
  // converter has reached yet), waits up to `limit` for one or for Close.
  virtual std::shared_ptr<Stream> AwaitReadConnection(util::Duration limit) const = 0;
  virtual void SetReadConnection(std::shared_ptr<Stream> stream) = 0;
  virtual void SetWriteConnection(std::shared_ptr<Stream> stream) = 0;
  virtual std::shared_ptr<Stream> WriteConnection() const = 0;
};

}  // namespace velmor::converter
