#pragma once
// The port connections of the four circle kinds. Each holds its port's
// description and its streams under its own lock.
#include <condition_variable>
#include <memory>
#include <shared_mutex>

#include "converter/connection.h"
#include "converter/socket.h"

namespace velmor::converter {

// The state every kind shares: the port, and the read and write streams.
class BaseConnection : public CircleConnection {
 public:
  explicit BaseConnection(converter::CirclePort port) : circle_port_(std::move(port)) {}

  converter::CirclePort CirclePort() const override;
  void Close() override;
  std::shared_ptr<Stream> ReadConnection() const override;
  std::shared_ptr<Stream> AwaitReadConnection(util::Duration limit) const override;
  void SetReadConnection(std::shared_ptr<Stream> stream) override;
  void SetWriteConnection(std::shared_ptr<Stream> stream) override;
  std::shared_ptr<Stream> WriteConnection() const override;

 protected:
  // Installs one stream as both read and write stream; returns the ones it replaced.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> SetStreams(
      std::shared_ptr<Stream> stream);

  mutable std::shared_mutex mu_;  // guards the four below
  converter::CirclePort circle_port_;
  std::shared_ptr<Stream> read_conn_;
  std::shared_ptr<Stream> write_conn_;
  bool closed_ = false;
  // Signalled when a read stream is installed or the connection closes.
  mutable std::condition_variable_any changed_;
};

// "com-port": a serial device, both streams.
class RS485Connection : public BaseConnection {
 public:
  // The port's Addr and Timeout go into the serial configuration.
  explicit RS485Connection(converter::CirclePort port);
  verrors::Error Connect(Circle& circle) override;
};

// "tcp-server": we connect to the converter.
class TCPServerConnection : public BaseConnection {
 public:
  using BaseConnection::BaseConnection;
  verrors::Error Connect(Circle& circle) override;
};

// "tcp-client": the converter connects to our listener; each new connection
// replaces (and closes) the one before.
class TCPClientConnection : public BaseConnection,
                            public std::enable_shared_from_this<TCPClientConnection> {
 public:
  using BaseConnection::BaseConnection;
  ~TCPClientConnection() override;
  verrors::Error Connect(Circle& circle) override;
  void Close() override;

 private:
  static void AcceptWorker(std::weak_ptr<TCPClientConnection> self,
                           std::shared_ptr<detail::Listener> l, std::weak_ptr<Circle> circle);
  std::shared_ptr<detail::Listener> l_;  // guarded by mu_
};

// "udp": writes to Addr, reads datagrams on Addr's port number.
class UDPConnection : public BaseConnection {
 public:
  using BaseConnection::BaseConnection;
  verrors::Error Connect(Circle& circle) override;
};

}  // namespace velmor::converter
