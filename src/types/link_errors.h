#pragma once
// How a circle treats the errors its link session reports.
#include <memory>

#include "verrors/verrors.h"

namespace velmor::converter {
class Circle;
}

namespace velmor::types {

class Circle;

struct LinkErrorAction {
  bool restart = false;  // ask the runtime to reconnect the link
  bool log = false;      // log it as "Circle error"
};

// "no reply" errors are expected and ignored; a lost connection ("broken
// pipe" in any letter case, or "EOF") reported by a port read ("read from
// connection failed") or a port write asks for a reconnect and is logged;
// hex decoding noise is ignored; anything else is logged.
LinkErrorAction ClassifyLinkError(const verrors::Error& err);

// Hands a reconnect request to the circle's restart listener and waits until
// it is taken. Gives up when the circle has no request queue, is closed, or
// no longer runs on `link` (a request about a replaced link is stale).
void RequestRestart(Circle& circle, const std::weak_ptr<converter::Circle>& link);

}  // namespace velmor::types
