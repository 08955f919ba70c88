#pragma once
// Bound statement parameters. Values always travel apart from the SQL text,
// so no value can change a statement.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace velmor::db {

using Bytes = std::vector<std::uint8_t>;

// One parameter as libpq takes it.
struct Param {
  std::optional<std::string> value;  // nullopt: SQL NULL
  unsigned type = 0;                 // type OID; 0 lets the server infer it from the statement
  bool binary = false;               // binary wire form (bytea, timestamptz), else text
};

Param ToParam(std::nullptr_t);
Param ToParam(std::nullopt_t);
Param ToParam(std::string_view text);
Param ToParam(const std::string& text);
Param ToParam(const char* text);
Param ToParam(bool b);
Param ToParam(std::int64_t i);
Param ToParam(std::uint64_t u);
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, std::int64_t> &&
         !std::same_as<I, std::uint64_t>) Param ToParam(I i) {
  if constexpr (std::signed_integral<I>)
    return ToParam(static_cast<std::int64_t>(i));
  else
    return ToParam(static_cast<std::uint64_t>(i));
}
// Integer nanoseconds, as durations are stored.
Param ToParam(util::Duration d);
// timestamptz to the microsecond (rounded down); the zero time is 0001-01-01 UTC.
Param ToParam(const util::Time& t);
Param ToParam(std::span<const std::uint8_t> bytes);
Param ToParam(const Bytes& bytes);
// jsonb.
Param ToParam(const util::Json& json);
template <typename T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : ToParam(std::nullopt);
}

// The microseconds since 2000-01-01 UTC that stand for the zero time.
inline constexpr std::int64_t kZeroTimeMicros = -63082281600000000;

}  // namespace velmor::db
