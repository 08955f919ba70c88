/*
 * Reads a JSON configuration into Settings. The text is parsed whole, and the top level must be an
 * object. Flatten walks it depth first and stores each member under its path of enclosing keys.
 * Objects are stored as an opaque value and then walked one level deeper, arrays are stored as
 * opaque values and not walked, and nulls are skipped so their defaults stay.
 */
#include <string>

#include "options/readers.h"
#include "util/json.h"

namespace velmor::options::detail {
namespace {

// Walks an object into `out`; false (with `err` set) on a limit.
bool Flatten(const util::Json& object, const std::string& prefix, int depth, Settings& out,
             verrors::Error& err) {
  // Checked on entry, so an object nested one level beyond kMaxDepth fails even when it is empty.
  if (depth > kMaxDepth) {
    err = TooDeepError();
    return false;
  }
  for (const auto& [key, node] : object.items()) {
    const std::string path = JoinKey(prefix, key);
    Value value;
    switch (node.type()) {
      case util::Json::value_t::null:
      case util::Json::value_t::discarded:
        continue;  // no value: the default applies
      case util::Json::value_t::string:
        value = Value::String(node.get<std::string>());
        break;
      case util::Json::value_t::boolean:
        value = Value::Bool(node.get<bool>());
        break;
      case util::Json::value_t::number_integer:
        value = Value::Int(node.get<std::int64_t>());
        break;
      case util::Json::value_t::number_unsigned: {
        const auto u = node.get<std::uint64_t>();
        // Unsigned values above INT64_MAX, such as 18446744073709551615, become doubles instead of
        // wrapping to negative.
        value = u <= static_cast<std::uint64_t>(INT64_MAX)
                    ? Value::Int(static_cast<std::int64_t>(u))
                    : Value::Float(static_cast<double>(u));
        break;
      }
      case util::Json::value_t::number_float:
        value = Value::Float(node.get<double>());
        break;
      default:
        value = Value::Other();
        break;  // objects (walked below) and arrays
    }
    if (!out.Set(path, depth, std::move(value))) {
      err = TooManyKeysError();
      return false;
    }
    // The object is stored before its members, which are then walked under the deeper prefix.
    if (node.is_object() && !Flatten(node, path, depth + 1, out, err)) return false;
  }
  return true;
}

// The parser's message without its "last read" echo, which may hold a piece
// of a secret from the file.
std::string Message(const std::exception& e) {
  std::string m = e.what();
  // The message is cut at the echo; a message without the echo passes unchanged.
  if (auto at = m.find("; last read:"); at != std::string::npos) m.erase(at);
  return m;
}

}  // namespace

verrors::Result<Settings> ReadJSON(std::string_view text) {
  util::Json doc;
  try {
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(verrors::Error::Plain(Message(e)));
  }
  if (!doc.is_object())
    return std::unexpected(verrors::Error::Plain("the top level is not an object"));
  Settings out;
  verrors::Error err;
  if (!Flatten(doc, "", 1, out, err)) return std::unexpected(err);
  return out;
}

}  // namespace velmor::options::detail
