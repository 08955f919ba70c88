#pragma once
// The shared state behind a Command handle; only the session reaches it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>

#include "converter/command.h"
#include "util/channel.h"

namespace velmor::converter {

// What the session delivers for one command: the reply frame, or an error.
// The Reply that Send returns is made from it, with the session and the command.
struct ReplyPayload {
  Bytes data;
  verrors::Error err;
};

inline util::Time::TimePoint NowInstant() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
inline util::Time ToTime(util::Time::TimePoint p) {
  return p == util::Time::TimePoint{} ? util::Time() : util::Time(p);
}

struct Command::State {
  static constexpr std::size_t kQueueCapacity = 100;

  std::uint8_t cmd_id = 0;
  std::uint8_t addr = 0;
  Bytes data;
  bool check_circle_broken = false;
  // Instants are kept raw (epoch = not yet) and turned into util::Time, which
  // looks up the local zone under a process-wide lock, only when read.
  using Instant = util::Time::TimePoint;
  Instant created_at;

  mutable std::shared_mutex mu;  // guards the three below
  Instant sent_at;
  Instant reply_at;
  bool without_reply = false;

  // The one reply for Send.
  util::Channel<ReplyPayload> reply_chan{kQueueCapacity};
  // Writes at most; 0 = the session's count.
  std::atomic<std::uint8_t> tries{0};
  // Repetitions after a missing answer; touched only by the line's holder.
  std::uint8_t retry_count = 0;
  // Until when the sender waits (steady clock ticks): nothing is written
  // whose answer could not arrive by then.
  std::atomic<std::chrono::steady_clock::rep> deadline{0};
  // When the answer was taken off the wire (steady clock ticks, 0 = none
  // yet): the sender's wait ends, and the pause after the command counts
  // from here.
  std::atomic<std::chrono::steady_clock::rep> answered_at{0};
};

}  // namespace velmor::converter
