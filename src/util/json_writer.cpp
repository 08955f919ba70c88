/*
 * Appends JSON text to the caller's string through chained calls. Each value first calls Separate,
 * which adds a comma only when after_value_ shows this level already holds one. Opening a
 * container and writing a key clear the flag, so a first element or a member's value gets no
 * comma. Closing a container sets it, because the closed container is itself a value at the outer
 * level.
 */
#include "util/json_writer.h"

#include <charconv>

namespace velmor::util {
namespace {

// Text that Dump writes as it stands between quotes: printable ASCII
// without the quotation mark and the backslash.
bool Plain(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void JsonWriter::Separate() {
  if (after_value_) out_ += ',';
  after_value_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  // Plain text is copied between quotes as it is. Anything else, such as a quote, a control byte
  // or a non-ASCII byte, goes through Json and Dump, so the escaping and the U+FFFD replacement
  // are Dump's own.
  if (!Plain(text)) return Value(Json(text));
  Separate();
  out_ += '"';
  out_ += text;
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  Separate();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::Null() { return Raw("null"); }

JsonWriter& JsonWriter::Value(const Json& value) { return Raw(Dump(value)); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Members(const Json& object) {
  for (const auto& [key, value] : object.items()) Key(key).Value(value);
  return *this;
}

}  // namespace velmor::util
