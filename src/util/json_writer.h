#pragma once
// JSON text written straight into a string, for large answers whose tree
// would cost more than the text itself. The output is byte for byte what
// Dump gives for the same tree: compact, members in the order written,
// invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velmor::util {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name; the member's value is written next.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Bool(bool value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Null();
  // Any value as a tree.
  JsonWriter& Value(const Json& value);
  // A value already encoded as JSON text (for example one made once and kept).
  JsonWriter& Raw(std::string_view json);
  // Every member of `object` as members of the object being written.
  JsonWriter& Members(const Json& object);

 private:
  void Separate();

  std::string& out_;
  // A value was written at this level, so the next one needs a comma.
  bool after_value_ = false;
};

}  // namespace velmor::util
