#pragma once
// PostgreSQL text holds valid UTF-8 without NUL bytes; this makes any byte
// string storable.
#include <string>
#include <string_view>

namespace velmor::db {

// `text` with every NUL byte and every byte that does not start a valid UTF-8
// sequence replaced by U+FFFD.
std::string ValidText(std::string_view text);

// ValidText(text) cut to at most `max_chars` characters (code points, never
// inside a UTF-8 sequence), for varchar(n) columns.
std::string ValidText(std::string_view text, std::size_t max_chars);

// True when `text` can be stored as it is.
bool IsValidText(std::string_view text);

}  // namespace velmor::db
