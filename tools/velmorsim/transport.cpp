#include "velmorsim/transport.h"

namespace velmor::sim {

std::unique_ptr<Transport> MakeTcpServer(const std::string& addr);
std::unique_ptr<Transport> MakeTcpClient(const std::string& addr);
std::unique_ptr<Transport> MakeUdp(const PortConfig& desc, std::shared_ptr<UdpPeer> learned);
std::unique_ptr<Transport> MakePty(const std::string& link);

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

void UdpPeer::Learn(std::uint32_t host_be) {
  std::lock_guard lock(mu_);
  host_be_ = host_be;
}

std::optional<std::uint32_t> UdpPeer::Get() const {
  std::lock_guard lock(mu_);
  return host_be_;
}

std::unique_ptr<Transport> MakeTransport(const PortConfig& desc,
                                         std::shared_ptr<UdpPeer> udp_peer) {
  switch (desc.kind) {
    case PortKind::kTcpServer:
      return MakeTcpServer(desc.addr);
    case PortKind::kTcpClient:
      return MakeTcpClient(desc.addr);
    case PortKind::kUdp:
      return MakeUdp(desc, std::move(udp_peer));
    case PortKind::kSerial:
      return MakePty(desc.addr);
  }
  return nullptr;
}

}  // namespace velmor::sim
