#pragma once
// A WebSocket client for tests: connects to a loopback port, upgrades, and
// collects text messages on a reader thread (unless told not to read at all).
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmor::testing {

class WsClient {
 public:
  WsClient(int port, const std::string& target, bool reading = true) : ws_(ioc_) {
    boost::beast::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep, ec);
    if (!ec) {
      // A small receive buffer, so a client that does not read stalls the sender soon.
      if (!reading)
        ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096), ec);
      ws_.handshake("127.0.0.1", target, ec);
    }
    ok_ = !ec;
    if (ok_ && reading) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~WsClient() {
    Drop();
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }

  // The next message within `limit`, or nothing.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !messages_.empty() || ended_; }) ||
        messages_.empty()) {
      return std::nullopt;
    }
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // Reads until a message holds `needle`; that message, or nothing.
  std::optional<std::string> Until(const std::string& needle, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      auto m = Next(std::chrono::milliseconds(200));
      if (m && m->find(needle) != std::string::npos) return m;
    }
    return std::nullopt;
  }
  // True once the server ended the stream.
  bool Ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Drops the TCP connection without a close handshake.
  void Drop() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

 private:
  void ReadLoop() {
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      messages_.push_back(boost::beast::buffers_to_string(buf.data()));
      cv_.notify_all();
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool ok_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool ended_ = false;
};

}  // namespace velmor::testing
