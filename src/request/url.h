#pragma once
// Percent-encoding of paths and query strings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::request {

using QueryArgs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and '+' as a blank when `plus_is_blank`); nothing for
// a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank = false);
// Escapes for a query component: letters, digits and "-_.~" stay, blank
// becomes '+', everything else %XX.
std::string QueryEscape(std::string_view s);
// "a=1&b=2&a=3" in order; malformed pairs are skipped.
QueryArgs ParseQuery(std::string_view raw);
// key=value pairs escaped, sorted by key (stable for one key), joined by '&'.
std::string EncodeQuery(QueryArgs args);

}  // namespace velmor::request
