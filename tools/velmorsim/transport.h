#pragma once
// One converter port as the service reaches it: a byte stream in each
// direction over TCP (either side connecting), UDP datagrams or a
// pseudo-terminal standing in for a serial line.
//
// Writes never block: bytes for a peer that is absent or not reading are
// dropped, as a real line would lose them, so that a port the service only
// writes to (a TX port) can never stall the simulator.
//
// A transport lives on the simulator's event loop: it is started before the
// loop runs or on its thread, and used on that thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmorsim/device.h"
#include "velmorsim/event_loop.h"

namespace velmor::sim {

// Datagrams the simulator sends are cut to this many bytes unless told
// otherwise, as converters that forward the line in small pieces do.
inline constexpr std::size_t kDefaultDatagramLimit = 16;

enum class PortKind { kTcpServer, kTcpClient, kUdp, kSerial };

struct PortConfig {
  PortKind kind = PortKind::kTcpServer;
  // tcp-server and udp: the address to bind; tcp-client: the address to
  // connect to; serial: the path of the symbolic link to the pty's slave.
  std::string addr;
  // udp only: the host replies go to (on the port number of `addr`); empty
  // means the host the service's last datagram to either port came from,
  // or 127.0.0.1 before any.
  std::string peer;
  // udp only: at most this many bytes per datagram; 0 sends each reply
  // (each write) as one datagram.
  std::size_t datagram_limit = kDefaultDatagramLimit;
};

std::string KindName(PortKind kind);

class Transport {
 public:
  using OnBytes = std::function<void(std::string_view)>;
  // A new peer took the port: text pending from the old one is dropped.
  using OnConnect = std::function<void()>;

  virtual ~Transport() = default;
  // Binds, listens or connects as the kind requires and watches for input.
  virtual Result<void> Start(OnBytes on_bytes, OnConnect on_connect) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // Closes the current connection (TCP); the port keeps listening or
  // reconnecting. Other kinds have no connection to drop.
  virtual Result<void> Drop() = 0;
  // Stops watching and releases everything; safe to call twice.
  virtual void Stop() = 0;
  // A converter switched off (false) is gone from the network: its TCP port
  // neither listens nor connects, until it is switched on again on the same
  // address. Other kinds cannot be switched off.
  virtual Result<void> Power(bool /*on*/) {
    return std::unexpected("only a tcp port can be switched off");
  }
  // Whether a peer is there to write to: a TCP port with a connection; UDP
  // and serial ports always are.
  virtual bool Connected() const = 0;
  // Kind and actual address, e.g. "tcp-server 127.0.0.1:40123".
  virtual std::string Describe() const = 0;
  // The actual address alone: bound or dialled "host:port", or the serial link.
  virtual std::string Address() const = 0;
};

// The host the service's UDP datagrams last came from, shared by the ports
// of one converter: an RX port hears nothing from the service, so it learns
// where to send from the TX port.
struct UdpPeer {
  std::optional<std::uint32_t> host_be;
};

std::unique_ptr<Transport> MakeTransport(EventLoop& loop, const PortConfig& desc,
                                         std::shared_ptr<UdpPeer> udp_peer);

}  // namespace velmor::sim
