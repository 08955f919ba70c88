/*
 * Implements Map. AddMap writes entries under the exclusive lock, Get copies one value out under
 * the shared lock, and GetInt and GetString convert that copy with std::visit once the lock is
 * released.
 */
#include "request/map.h"

#include <charconv>
#include <mutex>

#include "request/request.h"

namespace velmor::request {
namespace {

// Gathers the lambdas' call operators into one visitor for std::visit; the lambda list is enough
// to deduce its template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

void Map::AddMap(const std::map<std::string, MapValue>& entries) {
  for (const auto& [k, v] : entries) {
    // The lock is taken for each entry in turn, so a reader may see some of the new entries and
    // not yet others.
    std::unique_lock lock(mu_);
    values_[k] = v;
  }
}

std::optional<MapValue> Map::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so callers keep no reference into values_ once the lock is gone.
  return it->second;
}

std::int64_t Map::GetInt(const std::string& key) const {
  const auto v = Get(key);
  if (!v) return 0;
  // A double is truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  return std::visit(Overload{[](std::int64_t i) { return i; },
                             [](double d) { return static_cast<std::int64_t>(d); },
                             [](bool b) { return std::int64_t(b ? 1 : 0); },
                             [](const std::string& s) {
                               std::int64_t i = 0;
                               const auto [end, ec] =
                                   std::from_chars(s.data(), s.data() + s.size(), i);
                               // The whole text must be a decimal integer: "42" gives 42, while
                               // "12x" stops early and "" is empty, so both go to MustBool and
                               // give 0; "true" gives 1.
                               if (ec == std::errc() && end == s.data() + s.size() && !s.empty())
                                 return i;
                               return std::int64_t(Value(s).MustBool() ? 1 : 0);
                             },
                             [](const auto&) { return std::int64_t(0); }},
                    *v);
}

std::string Map::GetString(const std::string& key) const {
  const auto v = Get(key);
  if (!v) return {};
  return std::visit(
      Overload{[](std::int64_t i) { return std::to_string(i); },
               [](double d) {
                 // to_chars with a format but no precision writes the shortest digits that read
                 // back as the same double, so 0.1 gives "0.1"; 400 bytes hold even the largest
                 // double in fixed form.
                 char buf[400];
                 const auto [end, ec] =
                     std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
                 return ec == std::errc() ? std::string(buf, end) : std::string();
               },
               [](const std::string& s) { return s; },
               [](util::Duration d) { return util::FormatDuration(d); },
               [](const util::Time& t) { return t.Format(); }, [](bool) { return std::string(); }},
      *v);
}

}  // namespace velmor::request
