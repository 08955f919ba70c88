#pragma once
// A link session for driver targets: every command gets the next scripted
// answer, so a driver parses whatever the input makes its device say.
// Answers pass the session's own checks (a "!" frame for the command's ID
// with a good check byte), as the real session hands only those to drivers.
//
// Script: per command one length byte, then that many body bytes; 255 is a
// silent device ("no reply"), 254 a "?" answer. Past the end: silence.
#include <mutex>

#include "converter/circle.h"
#include "fuzz.h"

namespace velmor::fuzz {

class FakeCircle : public converter::Circle {
 public:
  explicit FakeCircle(std::string_view script)
      : script_(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()) {}

  converter::Reply Send(const converter::Command& cmd) override {
    converter::Reply reply(weak_from_this(), cmd);
    std::lock_guard lock(mu_);
    const bool silent = script_.Empty();
    const std::uint8_t n = script_.Byte();
    const auto body = script_.Bytes(n < 254 ? n : 0);
    if (silent || n == 255) {
      return std::move(reply).Fail(
          verrors::VelmorError::New().Type(verrors::kNoReply).Message("no reply"));
    }
    const converter::Bytes data(body.begin(), body.end());
    return std::move(reply).Data(converter::EncodeReply(n != 254, cmd.CommandID(), data));
  }
  verrors::Error SendWithoutReply(const converter::Command& cmd) override {
    return Send(cmd).Error();
  }

  verrors::Error CheckBrokenCircle() override { return {}; }
  void Close() override {}
  verrors::Error Connect() override { return {}; }
  bool ConnectionIsCircle() const override { return false; }
  converter::Queue<converter::Command> DebugCommands() const override { return nullptr; }
  converter::Queue<converter::Reply> DebugReplies() const override { return nullptr; }
  converter::Queue<verrors::Error> Errors() const override { return nullptr; }
  converter::Queue<converter::Event> Events() const override { return nullptr; }
  bool DebugMode() const override { return false; }
  void SetDebugMode(bool) override {}
  verrors::Fields Fields() const override { return {{"circle_id", "fuzz"}}; }
  std::string ID() const override { return "fuzz"; }
  void SetID(std::string) override {}
  std::string UUID() const override { return {}; }
  converter::CircleType Type() const override { return std::string(converter::kTCPServer); }
  verrors::Error PanicHandler(const std::function<verrors::Error()>& step) override {
    return step();
  }
  std::optional<converter::CirclePort> Port(int) const override { return std::nullopt; }
  std::array<converter::CirclePort, 2> Ports() const override { return {}; }
  void SendError(verrors::Error) override {}
  void SetLegacyParseMode(bool) override {}
  void SetMaxRetryCount(std::uint8_t) override {}

 private:
  std::mutex mu_;  // guards script_
  Input script_;
};

}  // namespace velmor::fuzz
