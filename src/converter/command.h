#pragma once
// One request to one device.
//
// A Command is a handle: copies share one state, because the caller of Send
// and the session's read worker (which may take a repeated answer after Send
// returned) work on the same command. Its lock guards the times, the no-reply ("WOR") flag and the
// encoding.
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "converter/frame.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::util {
template <typename T>
class Channel;
}

namespace velmor::converter {

class BaseCircle;

class Command {
 public:
  // An empty command: ID 0, address 0, no body.
  Command();

  // The frame bytes: the request frame, or "%_cbc" CR for the ring check.
  Bytes Encode() const;
  // Encode as text without surrounding white space (so without the CR).
  std::string String() const;
  // The stored values; 255 for both on the ring check command.
  std::uint8_t CommandID() const;
  std::uint8_t Addr() const;
  const Bytes& Body() const;
  bool IsCheckBrokenCircleCommand() const;

  void SetSentTime();
  void SetReplyTime();
  util::Time GetSentTime() const;
  util::Time GetReplyTime() const;
  util::Time CreatedAt() const;

  // Set: the command is written but no answer is awaited.
  void SetWORFlag(bool wor);
  bool GetWORFlag() const;

  // How often the command is written at most when no answer comes; 0 (the
  // default) leaves it to the session's count. A probe of a silent address
  // asks once, so it costs the line one port time-out.
  void SetTries(std::uint8_t tries);
  std::uint8_t Tries() const;

  // cmd_id, cmd_addr (stored values), cmd_data (hex), cmd_created_at,
  // cmd_sent_at, cmd_reply_at, check_broken_circle, and duration (ns, reply
  // time minus sent time) once a reply time is set.
  verrors::Fields Fields() const;

  // True when both handles share one command.
  friend bool operator==(const Command& a, const Command& b) { return a.s_ == b.s_; }

 private:
  friend Command NewCommand(std::uint8_t, std::uint8_t, std::span<const std::uint8_t>);
  friend Command NewCheckBrokenCircleCommand();
  friend class BaseCircle;
  struct State;
  explicit Command(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A new command with a private copy of the body; created now.
Command NewCommand(std::uint8_t cmd_id, std::uint8_t addr, std::span<const std::uint8_t> data = {});
template <std::convertible_to<std::uint8_t>... B>
requires(sizeof...(B) > 0) Command NewCommand(std::uint8_t cmd_id, std::uint8_t addr, B... data) {
  const std::uint8_t body[] = {static_cast<std::uint8_t>(data)...};
  return NewCommand(cmd_id, addr, std::span<const std::uint8_t>(body));
}

// The ring check: body "%_cbc", stored ID and address 0.
Command NewCheckBrokenCircleCommand();

}  // namespace velmor::converter
