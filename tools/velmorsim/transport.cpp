#include "velmorsim/transport.h"

namespace velmor::sim {

std::unique_ptr<Transport> MakeTcpServer(const std::string& addr);
std::unique_ptr<Transport> MakeTcpClient(const std::string& addr);
std::unique_ptr<Transport> MakeUdp(const std::string& addr, const std::string& peer);
std::unique_ptr<Transport> MakePty(const std::string& link);

std::string KindName(PortKind kind) {
  switch (kind) {
    case PortKind::kTcpServer: return "tcp-server";
    case PortKind::kTcpClient: return "tcp-client";
    case PortKind::kUdp: return "udp";
    case PortKind::kSerial: return "serial";
  }
  return "?";
}

std::unique_ptr<Transport> MakeTransport(const PortSpec& spec) {
  switch (spec.kind) {
    case PortKind::kTcpServer: return MakeTcpServer(spec.addr);
    case PortKind::kTcpClient: return MakeTcpClient(spec.addr);
    case PortKind::kUdp: return MakeUdp(spec.addr, spec.peer);
    case PortKind::kSerial: return MakePty(spec.addr);
  }
  return nullptr;
}

}  // namespace velmor::sim
