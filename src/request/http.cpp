/*
 * Implements the lookups and target helpers of HttpRequest, the context text lookup, the body-size
 * error test and the token masking used for logged targets.
 */
#include "request/http.h"

#include <strings.h>

namespace velmor::request {

std::string Context::FetchString(std::string_view key) const {
  // The std::less<> comparator lets a string_view key be looked up without building a std::string.
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool IsBodyTooLarge(const verrors::Error& err) {
  // Only a plain error whose text is exactly kBodyTooLarge matches; a VelmorError never does,
  // whatever its text.
  return err && !err.AsVelmorError() && err.String() == kBodyTooLarge;
}

std::string_view HttpRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    // Comparing lengths first means strncasecmp over name.size() covers the whole of both names.
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return {};
}

std::string_view HttpRequest::Var(std::string_view name) const {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return {};
}

std::string_view HttpRequest::RawPath() const {
  // With no '?', find returns npos and substr keeps the whole target.
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view HttpRequest::RawQuery() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

std::string MaskToken(std::string_view target) {
  constexpr std::string_view kPrefix = "/v1/ws/";
  if (!target.starts_with(kPrefix)) return std::string(target);
  // Example: in "/v1/ws/events/abc?x=1" the slash after "events" is at 13, giving
  // "/v1/ws/events/{token}?x=1"; everything from that slash up to the query is replaced, while
  // "/v1/ws/events" stays unchanged.
  const auto stream_end = target.find('/', kPrefix.size());
  if (stream_end == std::string_view::npos) return std::string(target);
  const auto query = target.find('?', stream_end);
  std::string out(target.substr(0, stream_end + 1));
  out += "{token}";
  if (query != std::string_view::npos) out += target.substr(query);
  return out;
}

}  // namespace velmor::request
