/*
 * Builds a session of one of four transport kinds from the descriptions of its two ports. Each
 * public constructor calls Make with a connection class and the kind's type name. NewCircle
 * chooses a constructor by comparing the type string with the four kind constants.
 */
#include "converter/transports.h"

#include "converter/connections.h"
#include "converter/session.h"

namespace velmor::converter {
namespace {

// Creates a BaseCircle tagged with `type` and gives it two connections of the same class: the
// first is built from port0 and the second from port1.
template <typename Conn>
std::shared_ptr<Circle> Make(std::string_view type, CirclePort port0, CirclePort port1) {
  auto circle = std::make_shared<BaseCircle>(CircleType(type));
  circle->SetConnections(std::make_shared<Conn>(std::move(port0)),
                         std::make_shared<Conn>(std::move(port1)));
  return circle;
}

}  // namespace

std::shared_ptr<Circle> NewRS485Circle(CirclePort port0, CirclePort port1) {
  return Make<RS485Connection>(kComPort, std::move(port0), std::move(port1));
}

std::shared_ptr<Circle> NewTCPCLient(CirclePort port0, CirclePort port1) {
  return Make<TCPClientConnection>(kTCPClient, std::move(port0), std::move(port1));
}

std::shared_ptr<Circle> NewTCPServerCircle(CirclePort port0, CirclePort port1) {
  return Make<TCPServerConnection>(kTCPServer, std::move(port0), std::move(port1));
}

std::shared_ptr<Circle> NewUDPCircle(CirclePort port0, CirclePort port1) {
  return Make<UDPConnection>(kUDP, std::move(port0), std::move(port1));
}

verrors::Result<std::shared_ptr<Circle>> NewCircle(std::string_view type, CirclePort port0,
                                                   CirclePort port1) {
  if (type == kComPort) return NewRS485Circle(std::move(port0), std::move(port1));
  if (type == kTCPClient) return NewTCPCLient(std::move(port0), std::move(port1));
  if (type == kTCPServer) return NewTCPServerCircle(std::move(port0), std::move(port1));
  if (type == kUDP) return NewUDPCircle(std::move(port0), std::move(port1));
  // No kind matched, so the caller gets a wrong-circle-port-type error that names the rejected
  // string.
  return std::unexpected(verrors::VelmorError::New()
                             .Type(verrors::kWrongCirclePortType)
                             .Messagef("unknown circle type: %s", type));
}

}  // namespace velmor::converter
