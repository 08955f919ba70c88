/*
 * Maps each PortKind to its name and to the factory that builds its transport; the factories are
 * declared here and defined alongside their transports. Only the UDP factory receives the shared
 * UdpPeer, and an enum value outside the switch gives "?" or nullptr.
 */
#include "velmorsim/transport.h"

namespace velmor::sim {

std::unique_ptr<Transport> MakeTcpServer(EventLoop& loop, const std::string& addr);
std::unique_ptr<Transport> MakeTcpClient(EventLoop& loop, const std::string& addr);
std::unique_ptr<Transport> MakeUdp(EventLoop& loop, const PortConfig& desc,
                                   std::shared_ptr<UdpPeer> learned);
std::unique_ptr<Transport> MakePty(EventLoop& loop, const std::string& link);

std::string KindName(PortKind kind) {
  switch (kind) {
    case PortKind::kTcpServer:
      return "tcp-server";
    case PortKind::kTcpClient:
      return "tcp-client";
    case PortKind::kUdp:
      return "udp";
    case PortKind::kSerial:
      return "serial";
  }
  return "?";
}

std::unique_ptr<Transport> MakeTransport(EventLoop& loop, const PortConfig& desc,
                                         std::shared_ptr<UdpPeer> udp_peer) {
  switch (desc.kind) {
    case PortKind::kTcpServer:
      return MakeTcpServer(loop, desc.addr);
    case PortKind::kTcpClient:
      return MakeTcpClient(loop, desc.addr);
    case PortKind::kUdp:
      // Passing one peer to every UDP port of a converter lets them all send to the host learned
      // from any of them.
      return MakeUdp(loop, desc, std::move(udp_peer));
    case PortKind::kSerial:
      return MakePty(loop, desc.addr);
  }
  return nullptr;
}

}  // namespace velmor::sim
