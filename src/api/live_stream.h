#pragma once
// Live WebSocket streams of the event bus: one consumer per stream, a reader
// that discards what the client sends, a writer that sends every item as one
// text message. The stream ends exactly once, whichever side fails first: the
// consumer leaves the bus, the connection closes, the queue closes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "recovery/recovery.h"
#include "types/consumer.h"
#include "verrors/verrors.h"

namespace velmor::api {

struct LiveStreamKind {
  std::string consumer_name;
  std::function<void(const std::shared_ptr<types::Consumer>&)> add;
  std::function<void(const std::shared_ptr<types::Consumer>&)> del;
  recovery::Guard guard = recovery::Guard::kRecover;
  // A ping goes out this often; a write (or ping) not done in write_timeout ends the stream.
  std::chrono::milliseconds ping_period = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
  // The socket's send buffer, fixed: the kernel would otherwise let it grow
  // to megabytes for a client that stopped reading, so that its writes, and
  // the write time-out, would not stall until all of it is full.
  int send_buffer = 64 * 1024;
  // Held until the stream is gone (its place under the stream caps).
  std::shared_ptr<void> hold{};
};

// Answers the upgrade on the connected socket `fd` (taken over: it is closed
// when the stream ends) and starts the stream's workers. An error when the
// handshake failed; the socket is closed then too.
verrors::Error StartLiveStream(
    int fd, const boost::beast::http::request<boost::beast::http::empty_body>& upgrade,
    LiveStreamKind kind);

// Streams currently running, for tests and metrics.
int LiveStreamsRunning();

}  // namespace velmor::api
