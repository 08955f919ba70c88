/*
 * Implements the Command handle over one shared State. The factories fill the state once and stamp
 * its creation instant, and the plain accessors read those values without locking. The sent and
 * reply times and the no-reply flag are written and read under the state's shared mutex. Encode
 * gives either a "$" request frame through EncodeRequest or, for the ring check, the stored body
 * followed by CR. Fields gathers all of this for error reports.
 */
#include "converter/command.h"

#include <mutex>

#include "converter/command_state.h"

namespace velmor::converter {

// Each default-constructed command gets its own state, so two of them never compare equal.
Command::Command() : s_(std::make_shared<State>()) { s_->created_at = NowInstant(); }

Command NewCommand(std::uint8_t cmd_id, std::uint8_t addr, std::span<const std::uint8_t> data) {
  auto s = std::make_shared<Command::State>();
  s->cmd_id = cmd_id;
  s->addr = addr;
  // The body is copied into the state, so the caller's buffer may go away afterwards. The variadic
  // overload relies on this, because it passes a local array.
  s->data.assign(data.begin(), data.end());
  s->created_at = NowInstant();
  return Command(std::move(s));
}

Command NewCheckBrokenCircleCommand() {
  auto s = std::make_shared<Command::State>();
  s->data.assign(kCheckBrokenCircleBody.begin(), kCheckBrokenCircleBody.end());
  s->check_circle_broken = true;
  s->created_at = NowInstant();
  return Command(std::move(s));
}

Bytes Command::Encode() const {
  std::shared_lock lock(s_->mu);
  // The ring check is sent as its raw body plus CR, with no start character, hex encoding or
  // checksum.
  if (s_->check_circle_broken) {
    Bytes out = s_->data;
    out.push_back(kCR);
    return out;
  }
  return EncodeRequest(s_->addr, s_->cmd_id, s_->data);
}

std::string Command::String() const {
  const Bytes b = Encode();
  return std::string(
      TrimSpace(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// On the ring check, 255 is reported in place of the stored values, which are 0.
std::uint8_t Command::CommandID() const { return s_->check_circle_broken ? 255 : s_->cmd_id; }
std::uint8_t Command::Addr() const { return s_->check_circle_broken ? 255 : s_->addr; }
const Bytes& Command::Body() const { return s_->data; }
bool Command::IsCheckBrokenCircleCommand() const { return s_->check_circle_broken; }
util::Time Command::CreatedAt() const { return ToTime(s_->created_at); }

void Command::SetSentTime() {
  std::unique_lock lock(s_->mu);
  s_->sent_at = NowInstant();
}

void Command::SetReplyTime() {
  std::unique_lock lock(s_->mu);
  s_->reply_at = NowInstant();
}

util::Time Command::GetSentTime() const {
  std::shared_lock lock(s_->mu);
  return ToTime(s_->sent_at);
}

util::Time Command::GetReplyTime() const {
  std::shared_lock lock(s_->mu);
  return ToTime(s_->reply_at);
}

void Command::SetWORFlag(bool wor) {
  std::unique_lock lock(s_->mu);
  s_->without_reply = wor;
}

// tries is atomic, so neither the setter nor the getter takes the mutex.
void Command::SetTries(std::uint8_t tries) { s_->tries = tries; }
std::uint8_t Command::Tries() const { return s_->tries; }

bool Command::GetWORFlag() const {
  std::shared_lock lock(s_->mu);
  return s_->without_reply;
}

verrors::Fields Command::Fields() const {
  std::shared_lock lock(s_->mu);
  std::string hex;
  AppendHex(hex, s_->data);
  verrors::Fields f{
      {"cmd_id", s_->cmd_id},
      {"cmd_addr", s_->addr},
      {"cmd_data", hex},
      {"cmd_created_at", ToTime(s_->created_at).Format()},
      {"cmd_sent_at", ToTime(s_->sent_at).Format()},
      {"cmd_reply_at", ToTime(s_->reply_at).Format()},
      {"check_broken_circle", s_->check_circle_broken},
  };
  // A default (epoch) instant means no reply yet. The duration is reply_at minus sent_at, counted
  // in the TimePoint's ticks.
  if (s_->reply_at != State::Instant{}) {
    f["duration"] = (s_->reply_at - s_->sent_at).count();
  }
  return f;
}

}  // namespace velmor::converter
