#pragma once
// The keys of one configuration file, flattened to lower-case dotted paths,
// and the conversions that read them as the record's field types.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/time.h"

namespace velmor::options::detail {

// Nesting deeper than this, or more keys than this, is not a configuration
// file: the readers refuse it instead of walking it (YAML aliases can make a
// small file describe a huge tree).
inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kMaxKeys = 10000;

// One value as its file format gives it.
struct Value {
  enum class Kind { kString, kBool, kInt, kFloat, kOther };

  static Value String(std::string s) {
    Value v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static Value Int(std::int64_t i) {
    Value v;
    v.kind = Kind::kInt;
    v.integer = i;
    return v;
  }
  static Value Float(double f) {
    Value v;
    v.kind = Kind::kFloat;
    v.real = f;
    return v;
  }
  // A list, a date or anything else no field type converts from.
  static Value Other() { return Value(); }

  Kind kind = Kind::kOther;
  std::string text;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
};

class Settings {
 public:
  // Records `value` under `path` (lower-cased here). `parts` is how many
  // nesting levels the key was spread over: a key written whole ("log.level")
  // wins over the same key built from sections, whatever their order; between
  // equals the later one wins. False when the key limit is reached.
  bool Set(std::string_view path, int parts, Value value);
  const Value* Find(std::string_view key) const;
  std::size_t Size() const { return values_.size(); }

 private:
  struct Slot {
    Value value;
    int parts;
  };
  std::map<std::string, Slot, std::less<>> values_;
};

std::string Lower(std::string_view text);
// `prefix` + "." + `key`, or `key` alone at the top.
std::string JoinKey(std::string_view prefix, std::string_view key);

// The conversions to field types. A value that does not convert gives the
// type's zero value: "", false, 0.
std::string ToString(const Value& v);
// Native booleans; the texts 1 t T true True TRUE and 0 f F false False FALSE;
// native numbers are true when not zero.
bool ToBool(const Value& v);
// Native numbers are nanoseconds; texts are "1h30m", "2500ms", ... and a bare
// decimal number counts as nanoseconds.
util::Duration ToDuration(const Value& v);
// Native integers and decimal texts; anything else, and a negative number, gives 0.
std::uint64_t ToCount(const Value& v);

}  // namespace velmor::options::detail
