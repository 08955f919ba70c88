/*
 * Reads typed values out of a libpq result in binary format. Each Read overload first calls Check
 * for the column's range, NULL and an accepted type OID, then decodes the raw bytes. These are
 * big-endian integers, a one-byte boolean, a version byte before jsonb text, or microseconds since
 * 2000 for timestamps. Errors name the column, and Rows owns the result and frees it with PQclear.
 */
#include "db/rows.h"

#include <libpq-fe.h>

#include <chrono>

namespace velmor::db {
namespace {

// Type OIDs of the columns the readers accept.
enum : unsigned {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kBpchar = 1042,
  kVarchar = 1043,
  kTimestamp = 1114,
  kTimestampTZ = 1184,
  kJsonb = 3802,
};

constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000;

std::uint64_t BigEndian(std::string_view raw) {
  std::uint64_t v = 0;
  // Folds bytes most significant first; for example, 00 00 01 02 gives 258. Callers check the size
  // the type needs.
  for (char c : raw) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

// Checks the column exists and holds a value of one of `types`.
verrors::Error Check(const Row& row, int col, std::initializer_list<unsigned> types,
                     std::string_view want) {
  if (col < 0 || col >= row.Columns()) return verrors::Error::Errorf("no column %d", col);
  if (row.IsNull(col)) {
    return verrors::Error::Errorf("column %q is NULL, want %s", row.ColumnName(col), want);
  }
  // A column of a type not on the list is refused, even when its value could be converted.
  for (unsigned t : types) {
    if (row.ColumnType(col) == t) return {};
  }
  return verrors::Error::Errorf("column %q of type oid %d cannot be read as %s",
                                row.ColumnName(col), row.ColumnType(col), want);
}

verrors::Error SizeError(const Row& row, int col) {
  return verrors::Error::Errorf("column %q has a malformed value", row.ColumnName(col));
}

}  // namespace

int Row::Columns() const { return PQnfields(result_); }
std::string_view Row::ColumnName(int col) const {
  const char* name = PQfname(result_, col);
  return name ? name : "";
}
unsigned Row::ColumnType(int col) const { return PQftype(result_, col); }
bool Row::IsNull(int col) const { return PQgetisnull(result_, index_, col) == 1; }
std::string_view Row::Raw(int col) const {
  return {PQgetvalue(result_, index_, col),
          static_cast<std::size_t>(PQgetlength(result_, index_, col))};
}

verrors::Error Read(const Row& row, int col, std::string& out) {
  if (auto err = Check(row, col, {kText, kVarchar, kBpchar, kName, kChar, kJson, kJsonb}, "text")) {
    return err;
  }
  auto raw = row.Raw(col);
  if (row.ColumnType(col) == kJsonb) {
    // Binary jsonb starts with a format version byte; only version 1 is accepted, and it is
    // stripped to leave the JSON text.
    if (raw.empty() || raw[0] != 1) return SizeError(row, col);  // version byte
    raw.remove_prefix(1);
  }
  out.assign(raw);
  return {};
}

verrors::Error Read(const Row& row, int col, std::int64_t& out) {
  if (auto err = Check(row, col, {kInt2, kInt4, kInt8, kOid}, "integer")) return err;
  const auto raw = row.Raw(col);
  const std::uint64_t v = BigEndian(raw);
  switch (row.ColumnType(col)) {
    case kInt2:
      if (raw.size() != 2) return SizeError(row, col);
      // The narrowing casts restore the sign: int2 bytes FF FF give 65535 from BigEndian and -1
      // after the cast to int16.
      out = static_cast<std::int16_t>(v);
      break;
    case kInt4:
      if (raw.size() != 4) return SizeError(row, col);
      out = static_cast<std::int32_t>(v);
      break;
    case kOid:
      if (raw.size() != 4) return SizeError(row, col);
      // oid is unsigned 32 bits, so it widens without a sign; FF FF FF FF gives 4294967295.
      out = static_cast<std::uint32_t>(v);
      break;
    default:
      if (raw.size() != 8) return SizeError(row, col);
      out = static_cast<std::int64_t>(v);
  }
  return {};
}

verrors::Error Read(const Row& row, int col, bool& out) {
  if (auto err = Check(row, col, {kBool}, "boolean")) return err;
  const auto raw = row.Raw(col);
  if (raw.size() != 1) return SizeError(row, col);
  out = raw[0] != 0;
  return {};
}

verrors::Error Read(const Row& row, int col, util::Time& out) {
  if (auto err = Check(row, col, {kTimestampTZ, kTimestamp}, "timestamp")) return err;
  const auto raw = row.Raw(col);
  if (raw.size() != 8) return SizeError(row, col);
  const auto micros = static_cast<std::int64_t>(BigEndian(raw));
  // The value ToParam writes for the zero time reads back as the zero time, not as an instant in
  // year 1.
  if (micros == kZeroTimeMicros) {
    out = util::Time();
    return {};
  }
  // Nanoseconds since 1970 reach only the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  // The range is checked before the epoch is added and the value is scaled by 1000, so neither
  // step can overflow int64.
  if (micros > kLimit - kPgEpochMicros || micros < -kLimit - kPgEpochMicros) {
    return verrors::Error::Errorf("column %q holds a timestamp out of range", row.ColumnName(col));
  }
  const std::chrono::nanoseconds since_unix((micros + kPgEpochMicros) * 1000);
  out = util::Time(util::Time::TimePoint(since_unix));
  return {};
}

// Durations are stored as integer nanoseconds, as ToParam writes them, so any integer column can
// be read as one.
verrors::Error Read(const Row& row, int col, util::Duration& out) {
  std::int64_t n = 0;
  if (auto err = Read(row, col, n)) return err;
  out = util::Duration(n);
  return {};
}

verrors::Error Read(const Row& row, int col, Bytes& out) {
  if (auto err = Check(row, col, {kBytea}, "bytea")) return err;
  const auto raw = row.Raw(col);
  // Binary bytea arrives as the raw bytes, with no escaping to undo.
  out.assign(raw.begin(), raw.end());
  return {};
}

verrors::Error Read(const Row& row, int col, util::Json& out) {
  if (auto err = Check(row, col, {kJson, kJsonb}, "json")) return err;
  std::string text;
  // The Check above narrows the column to the two JSON types; the text reader then strips the
  // jsonb version byte.
  if (auto err = Read(row, col, text)) return err;
  try {
    out = util::Json::parse(text);
  } catch (const std::exception& e) {
    return verrors::Error::Errorf("column %q: %s", row.ColumnName(col), e.what());
  }
  return {};
}

Rows::Rows(pg_result* result) : result_(result) {}

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

// A Rows without a result has no rows and an affected count of 0.
int Rows::Size() const { return result_ ? PQntuples(result_.get()) : 0; }

std::int64_t Rows::Affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  // PQcmdTuples gives an empty string for commands that report no count, which is read here as 0.
  return (n && *n) ? std::stoll(n) : 0;
}

}  // namespace velmor::db
