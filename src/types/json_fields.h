#pragma once
// Reading and writing the members of the records' JSON objects.
//
// Readers follow the usual decoder rules of the wire format: a member is found
// by its exact key first and otherwise without regard to letter case; a
// missing member or null leaves the field as it is; unknown members are
// ignored; a member of the wrong kind (or a number out of the field's range)
// is an error that names the member.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::types::detail {

// The member named `key`, or nullptr.
const util::Json* Member(const util::Json& object, std::string_view key);

// An error unless `j` is an object; `record` names it in the message.
verrors::Error ExpectObject(const util::Json& j, std::string_view record);

verrors::Error Read(const util::Json& object, std::string_view key, std::string& out);
verrors::Error Read(const util::Json& object, std::string_view key, bool& out);
verrors::Error Read(const util::Json& object, std::string_view key, std::uint8_t& out);
verrors::Error Read(const util::Json& object, std::string_view key, std::int64_t& out);
verrors::Error Read(const util::Json& object, std::string_view key, util::Duration& out);
verrors::Error Read(const util::Json& object, std::string_view key, util::Time& out);
// Base64 text; null gives an empty list.
verrors::Error Read(const util::Json& object, std::string_view key, std::vector<std::uint8_t>& out);

// A time as the wire carries it: RFC 3339 in its own zone, the zero time
// as 0001-01-01T00:00:00Z.
inline util::Json TimeJSON(const util::Time& t) { return t.Format(); }

// A table keyed by number as an object keyed by the decimal numbers, in the
// order of those texts ("10" before "2"); `write` writes one value.
template <typename Table, typename Write>
void WriteDecimalKeyed(util::JsonWriter& w, const Table& table, Write write) {
  std::map<std::string, const typename Table::mapped_type*> by_text;
  for (const auto& [k, v] : table) by_text.emplace(std::to_string(k), &v);
  w.BeginObject();
  for (const auto& [k, v] : by_text) {
    w.Key(k);
    write(*v);
  }
  w.EndObject();
}

// Standard Base64 with padding.
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);
// Standard Base64 with padding; line breaks are skipped, anything else
// outside the alphabet fails.
verrors::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace velmor::types::detail
