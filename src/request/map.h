#pragma once
// A locked table of loosely typed values with converting getters.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "util/time.h"

namespace velmor::request {

using MapValue = std::variant<std::int64_t, double, bool, std::string, util::Duration, util::Time>;

class Map {
 public:
  void AddMap(const std::map<std::string, MapValue>& entries);
  std::optional<MapValue> Get(const std::string& key) const;
  // An integer as it is, a float truncated, a bool as 1 or 0, a text as a
  // decimal integer or else a MustBool word; 0 for anything else.
  std::int64_t GetInt(const std::string& key) const;
  // A text as it is, numbers in decimal (no exponent), a duration as
  // "1m30s", a time as RFC 3339; empty text for anything else.
  std::string GetString(const std::string& key) const;

 private:
  mutable std::shared_mutex mu_;  // guards values_
  std::map<std::string, MapValue> values_;
};

}  // namespace velmor::request
