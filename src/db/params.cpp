/*
 * Turns C++ values into libpq parameters. Most types become text, which the server converts to the
 * type the statement needs. Times and byte strings go in binary form with their type OID set, and
 * JSON goes as text tagged jsonb.
 */
#include "db/params.h"

#include <chrono>

namespace velmor::db {
namespace {

constexpr unsigned kByteaOID = 17;
constexpr unsigned kTimestampTZOID = 1184;
constexpr unsigned kJsonbOID = 3802;
// Seconds from 1970-01-01 to 2000-01-01, the epoch of PostgreSQL's timestamps.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000;

// Most significant byte first, the byte order of PostgreSQL's binary integers; for example, 1
// becomes seven zero bytes followed by 0x01, and negative values keep their two's-complement bits.
std::string BigEndian(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  return out;
}

}  // namespace

Param ToParam(std::nullptr_t) { return {}; }
Param ToParam(std::nullopt_t) { return {}; }
Param ToParam(std::string_view text) { return {std::string(text)}; }
Param ToParam(const std::string& text) { return {text}; }
Param ToParam(const char* text) { return text ? Param{std::string(text)} : Param{}; }
// These are text forms the server accepts for boolean parameters.
Param ToParam(bool b) { return {b ? "true" : "false"}; }
Param ToParam(std::int64_t i) { return {std::to_string(i)}; }
Param ToParam(std::uint64_t u) { return {std::to_string(u)}; }
Param ToParam(util::Duration d) { return ToParam(static_cast<std::int64_t>(d.count())); }

// The binary timestamptz form is signed microseconds since 2000-01-01 UTC; for example, the Unix
// instant 946684801 s gives 946684801000000 - 946684800000000 = 1000000.
Param ToParam(const util::Time& t) {
  std::int64_t micros = kZeroTimeMicros;
  if (!t.IsZero()) {
    // Rounded down, so that the order of instants is kept at every precision.
    const auto unix_micros =
        std::chrono::floor<std::chrono::microseconds>(t.Point().time_since_epoch()).count();
    micros = unix_micros - kPgEpochMicros;
  }
  return {BigEndian(micros), kTimestampTZOID, true};
}

Param ToParam(std::span<const std::uint8_t> bytes) {
  return {std::string(bytes.begin(), bytes.end()), kByteaOID, true};
}
Param ToParam(const Bytes& bytes) { return ToParam(std::span<const std::uint8_t>(bytes)); }

// This is sent as text with the jsonb OID, so the server parses and validates it.
Param ToParam(const util::Json& json) { return {util::Dump(json), kJsonbOID, false}; }

}  // namespace velmor::db
