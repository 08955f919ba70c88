/*
 * Turns the JSON bodies of the acknowledge, shelve and unshelve endpoints into checked requests.
 * Every failure, whether it comes from the shared member readers, from AlarmPoint::FromJSON or
 * from a rule checked here, is returned as a VelmorError of type parse data error. A point is read
 * through the same FromJSON wherever it appears in a body.
 */
#include "processors/alarms/requests.h"

#include "types/json_fields.h"

namespace velmor::processors::alarms {
namespace {

verrors::Error Refused(std::string message) {
  return verrors::VelmorError::New().Type(verrors::kParseDataError).Message(std::move(message));
}

// An error that is already a VelmorError keeps its own type and fields; any other error is
// wrapped, with its text as the message.
verrors::Error AsRefusal(const verrors::Error& err) {
  if (err.AsVelmorError()) return err;
  return Refused(err.String());
}

// Also true for an empty string, since find_first_not_of then finds nothing.
bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

verrors::Result<types::AlarmPoint> PointMember(const util::Json& body) {
  const auto* point = types::detail::Member(body, "point");
  if (!point) return std::unexpected(Refused("no alarm point given"));
  auto p = types::AlarmPoint::FromJSON(*point);
  if (!p) return std::unexpected(AsRefusal(p.error()));
  return p;
}

}  // namespace

verrors::Result<AckRequest> ParseAck(const util::Json& body) {
  AckRequest req;
  // All four reads run left to right before the loop starts, filling req as they go; the loop then
  // returns the first error among them.
  for (auto err :
       {types::detail::ExpectObject(body, "acknowledgement"),
        types::detail::Read(body, "all", req.all), types::detail::Read(body, "up_to", req.up_to),
        types::detail::Read(body, "comment", req.comment)}) {
    if (err) return std::unexpected(AsRefusal(err));
  }
  // Acknowledge compares up_to with each alarm's ActivatedAt, so a zero value, whether absent or
  // sent as zero, is refused.
  if (req.up_to.IsZero())
    return std::unexpected(Refused("up_to: the time of the newest event shown is required"));
  const auto* one = types::detail::Member(body, "point");
  const auto* list = types::detail::Member(body, "points");
  // A null point or points counts as absent. Both may be given, and then their points are joined
  // into one list.
  if (one && !one->is_null()) {
    auto p = PointMember(body);
    if (!p) return std::unexpected(p.error());
    req.points.push_back(std::move(*p));
  }
  if (list && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(Refused("points: expected a list"));
    for (const auto& item : *list) {
      auto p = types::AlarmPoint::FromJSON(item);
      if (!p) return std::unexpected(AsRefusal(p.error()));
      req.points.push_back(std::move(*p));
    }
  }
  // Exactly one of the two is allowed. all true with points given is refused, and so is all false
  // with no points.
  if (req.all == !req.points.empty())
    return std::unexpected(Refused("name the alarm points or all of them, one of the two"));
  return req;
}

verrors::Result<ShelveRequest> ParseShelve(const util::Json& body) {
  if (auto err = types::detail::ExpectObject(body, "shelve request"))
    return std::unexpected(AsRefusal(err));
  ShelveRequest req;
  auto point = PointMember(body);
  if (!point) return std::unexpected(point.error());
  req.point = std::move(*point);
  for (auto err : {types::detail::Read(body, "duration", req.duration),
                   types::detail::Read(body, "reason", req.reason)}) {
    if (err) return std::unexpected(AsRefusal(err));
  }
  // Zero and negative durations are refused, and so is anything longer than kMaxShelve; kMaxShelve
  // itself passes.
  if (req.duration <= util::Duration::zero() || req.duration > kMaxShelve)
    return std::unexpected(Refused("duration: above zero and at most 24 h, in nanoseconds"));
  // A reason made only of spaces, tabs or line breaks counts as missing.
  if (Blank(req.reason)) return std::unexpected(Refused("reason: a shelf needs a reason"));
  return req;
}

verrors::Result<types::AlarmPoint> ParseUnshelve(const util::Json& body) {
  if (auto err = types::detail::ExpectObject(body, "unshelve request"))
    return std::unexpected(AsRefusal(err));
  return PointMember(body);
}

}  // namespace velmor::processors::alarms
