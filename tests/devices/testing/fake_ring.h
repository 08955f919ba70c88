#pragma once
// A scripted converter for driver tests: a TCP peer on loopback behind a real
// "tcp-server" session. Every request frame it reads is recorded and handed
// to a handler, whose answer (raw text, or nothing for silence) is written
// back, so tests see exactly what a driver sends and can answer anything,
// garbage included.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter/circle.h"
#include "converter/frame.h"
#include "converter/peer.h"
#include "converter/transports.h"
#include "util/hex.h"

namespace velmor::devices::testing {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t addr = 0;
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
  os << "{addr " << int(f.addr) << ", cmd " << int(f.cmd) << ", body [";
  for (std::size_t i = 0; i < f.body.size(); ++i) os << (i ? " " : "") << int(f.body[i]);
  return os << "]}";
}

// A successful reply frame to `cmd` carrying `data`.
inline std::string Ok(std::uint8_t cmd, std::vector<std::uint8_t> data = {}) {
  auto bytes = converter::EncodeReply(true, cmd, data);
  return std::string(bytes.begin(), bytes.end());
}
// A failed ("?") reply frame.
inline std::string Failed(std::uint8_t cmd, std::vector<std::uint8_t> data = {}) {
  auto bytes = converter::EncodeReply(false, cmd, data);
  return std::string(bytes.begin(), bytes.end());
}

class FakeRing {
 public:
  // The answer to one request; nothing means the device stays silent.
  using Handler = std::function<std::optional<std::string>(const Frame&)>;

  // `timeout` is the port time-out, which is also how long the session
  // waits for each answer; silent tests pay it once per command.
  explicit FakeRing(Handler handler = {}, std::chrono::milliseconds timeout = 150ms)
      : handler_(std::move(handler)) {
    converter::CirclePort port0{peer_.Addr(), timeout, converter::PortType::kTRX, std::nullopt};
    converter::CirclePort port1{};
    circle_ = converter::NewTCPServerCircle(port0, port1);
    circle_->SetID("test");
    circle_->SetMaxRetryCount(1);  // one write per command: silence costs one time-out
    connect_err_ = circle_->Connect();
    if (!connect_err_ && peer_.Accept()) {
      worker_ = std::thread([this] { Serve(); });
    }
  }
  ~FakeRing() {
    stop_ = true;
    circle_->Close();
    if (worker_.joinable()) worker_.join();
  }

  bool Connected() const { return !connect_err_ && worker_.joinable(); }
  std::shared_ptr<converter::Circle> Circle() const { return circle_; }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Frame> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  void Serve() {
    while (!stop_) {
      auto text = peer_.conn.ReadFrame(50ms);
      if (!text) continue;
      auto frame = Parse(*text);
      if (!frame) continue;
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mu_);
        sent_.push_back(*frame);
        if (handler_) answer = handler_(*frame);
      }
      if (answer) peer_.conn.Write(*answer);
    }
  }

  static std::optional<Frame> Parse(const std::string& text) {
    const auto start = text.find('$');
    if (start == std::string::npos || text.size() < start + 8) return std::nullopt;
    auto bytes = util::HexDecode(text.substr(start + 1, text.size() - start - 2));
    if (!bytes || bytes->size() < 3) return std::nullopt;
    Frame f;
    f.addr = (*bytes)[0];
    f.cmd = (*bytes)[1];
    f.body.assign(bytes->begin() + 2, bytes->end() - 1);
    return f;
  }

  converter::testing::TCPPeer peer_;
  std::shared_ptr<converter::Circle> circle_;
  verrors::Error connect_err_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards handler_ and sent_
  Handler handler_;
  std::vector<Frame> sent_;
  std::thread worker_;
};

// A handler answering from a table keyed by (address, command ID); commands
// not in the table get silence. Each entry is the reply's data bytes.
class Script {
 public:
  Script& On(std::uint8_t addr, std::uint8_t cmd, std::vector<std::uint8_t> data) {
    raw_[{addr, cmd}] = Ok(cmd, std::move(data));
    return *this;
  }
  Script& Raw(std::uint8_t addr, std::uint8_t cmd, std::string text) {
    raw_[{addr, cmd}] = std::move(text);
    return *this;
  }
  FakeRing::Handler Handler() const {
    return [raw = raw_](const Frame& f) -> std::optional<std::string> {
      auto it = raw.find({f.addr, f.cmd});
      if (it == raw.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::string> raw_;
};

}  // namespace velmor::devices::testing
