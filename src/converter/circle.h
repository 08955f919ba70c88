#pragma once
// The link-side session of one circle, as drivers and the scheme runtime see it.
//
// Send serialises all traffic of a circle (at most one command in flight) and
// always returns a Reply. Its sender waits at most the queue time-out (3 s)
// for the line plus the command's own retry budget (tries x port time-out);
// a command whose sender has gone is never written, and one that reaches the
// line too late to be answered in time is refused with "unable to send
// command by timeout" instead of "no reply", so a busy line never passes for
// a silent device. Every other fault goes to the Errors() queue; nothing throws.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "converter/command.h"
#include "converter/port.h"
#include "converter/reply.h"
#include "util/channel.h"
#include "verrors/verrors.h"

namespace velmor::converter {

// An asynchronous device event. Nothing in the link layer produces them.
struct Event {
  std::uint8_t DeviceIndex = 0;
  std::string Message;
};

// A failed port write is reported with type "unsuccessful answer from device"
// and this text followed by the system's error text; the parser's reports of
// bad answers share the type but never this text.
inline constexpr std::string_view kWriteFailedMessage = "unable to write data to serial port: ";

template <typename T>
using Queue = std::shared_ptr<util::Channel<T>>;

// What one session has done since it was made; a snapshot of counters that
// only grow.
struct LinkStats {
  std::uint64_t commands = 0;      // commands written (however often each was repeated)
  std::uint64_t retries = 0;       // writes repeated because no answer came
  std::uint64_t no_reply = 0;      // commands given up without an answer
  std::uint64_t late_replies = 0;  // answers that came after their command was given up, discarded
  std::uint64_t errors = 0;        // faults reported on the error queue
};

class Circle : public std::enable_shared_from_this<Circle> {
 public:
  virtual ~Circle() = default;

  // The ring check: "connection is not circle" when the ports are not TX and
  // RX; otherwise the error of sending the ring check frame, written twice at
  // most ("no reply" when it did not come back round).
  virtual verrors::Error CheckBrokenCircle() = 0;
  // Stops the session: no more commands, workers end, ports and queues closed.
  virtual void Close() = 0;
  // Opens both ports and starts the workers; the first port error is returned.
  virtual verrors::Error Connect() = 0;
  // Port 0 is TX and port 1 RX, or the other way round.
  virtual bool ConnectionIsCircle() const = 0;
  // Whether the converter is on the line, waiting at most `limit` for it. Only
  // a converter that dials the service ("tcp-client") can be missing after a
  // successful Connect; the other kinds have it once Connect succeeded.
  virtual bool AwaitConverter(util::Duration /*limit*/) const { return true; }

  // Queues for consumers. Closed by Close, so a consumer sees their end.
  virtual Queue<Command> DebugCommands() const = 0;
  virtual Queue<Reply> DebugReplies() const = 0;
  virtual Queue<verrors::Error> Errors() const = 0;
  virtual Queue<Event> Events() const = 0;

  virtual bool DebugMode() const = 0;
  virtual void SetDebugMode(bool debug) = 0;

  // circle_id, circle_uuid, circle_type, addr_1, type_1, addr_2, type_2.
  virtual verrors::Fields Fields() const = 0;
  virtual std::string ID() const = 0;
  virtual void SetID(std::string id) = 0;
  virtual std::string UUID() const = 0;
  virtual CircleType Type() const = 0;

  // Runs a transport's connect step; a fault escaping it is reported as
  // "panic" / "Have panic on connect circle connection: %v", and the step
  // then counts as successful (no error returned).
  virtual verrors::Error PanicHandler(const std::function<verrors::Error()>& step) = 0;

  // The description of port 0 or 1; none for any other index.
  virtual std::optional<CirclePort> Port(int index) const = 0;
  virtual std::array<CirclePort, 2> Ports() const = 0;

  virtual Reply Send(const Command& cmd) = 0;
  // Reports a fault on the error queue (dropped once the session is stopped).
  virtual void SendError(verrors::Error err) = 0;
  // Sends without awaiting an answer; returns the reply's error.
  virtual verrors::Error SendWithoutReply(const Command& cmd) = 0;
  // Accepted for compatibility; has no effect.
  virtual void SetLegacyParseMode(bool legacy) = 0;
  // A command without answer is written at most n times in all (0 gives 256).
  virtual void SetMaxRetryCount(std::uint8_t n) = 0;
  // The session's counters; cheap enough to read at any rate.
  virtual LinkStats Stats() const { return {}; }
  // Commands waiting for the line behind the one in flight.
  virtual std::size_t Backlog() const { return 0; }
  // The longest one write of a command and the wait for its answer take.
  virtual util::Duration TryTime() const { return std::chrono::seconds(1); }
};

}  // namespace velmor::converter
