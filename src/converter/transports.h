#pragma once
// Constructors of the four session kinds. Each takes the descriptions of
// port 0 and port 1 and returns a new, unconnected session; call Connect.
#include <memory>
#include <string_view>

#include "converter/circle.h"
#include "converter/port.h"
#include "verrors/verrors.h"

namespace velmor::converter {

// "com-port": a serial device per port. Each port's Addr and Timeout are
// copied into its serial configuration (a port without one gets defaults).
std::shared_ptr<Circle> NewRS485Circle(CirclePort port0, CirclePort port1);
// "tcp-client": listens on each port's Addr and takes the connection the
// converter makes; a later connection replaces the earlier one.
std::shared_ptr<Circle> NewTCPCLient(CirclePort port0, CirclePort port1);
// "tcp-server": connects to the converter's Addr.
std::shared_ptr<Circle> NewTCPServerCircle(CirclePort port0, CirclePort port1);
// "udp": sends datagrams to Addr and receives on Addr's port number on all
// local interfaces.
std::shared_ptr<Circle> NewUDPCircle(CirclePort port0, CirclePort port1);

// The constructor for `type`; "wrong circle port type" for an unknown kind.
verrors::Result<std::shared_ptr<Circle>> NewCircle(std::string_view type, CirclePort port0,
                                                   CirclePort port1);

}  // namespace velmor::converter
