#include "types/link_errors.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "converter/circle.h"
#include "types/circle.h"

namespace velmor::types {
namespace {

bool ContainsFold(std::string text, std::string_view part) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(part) != std::string::npos;
}

// Only the port's own read and write failures carry the system's text; the
// parser's reports quote what the peer sent, and a peer must not be able to
// force reconnects by sending "EOF".
bool IsPortFailure(const verrors::VelmorError* ve) {
  if (ve == nullptr) return false;
  if (ve->IsType(verrors::kReadFailed)) return true;
  return ve->IsType(verrors::kUnsuccessfulAnswer) &&
         ve->String().starts_with(converter::kWriteFailedMessage);
}

}  // namespace

LinkErrorAction ClassifyLinkError(const verrors::Error& err) {
  const verrors::VelmorError* ve = err.AsVelmorError();
  if (ve != nullptr && ve->IsType(verrors::kNoReply)) return {};
  const std::string text = err.String();
  LinkErrorAction action;
  // System texts spell it "Broken pipe"; the rule is about the condition.
  action.restart = IsPortFailure(ve) &&
                   (ContainsFold(text, "broken pipe") || text.find("EOF") != std::string::npos);
  action.log = text.find("encoding/hex: invalid byte") == std::string::npos;
  return action;
}

void RequestRestart(Circle& circle, const std::weak_ptr<converter::Circle>& link) {
  const RequestQueue queue = circle.NeedRestart();
  if (!queue) return;
  for (;;) {
    const auto status = queue->Send(Request{.link = link}, std::chrono::seconds(1));
    if (status != util::ChannelStatus::kTimeout) return;
    if (circle.IsClosed()) return;
    const auto current = circle.GetConnection();
    if (!current || current != link.lock()) return;
  }
}

}  // namespace velmor::types
