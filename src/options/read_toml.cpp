/*
 * Parses TOML text with toml++ and flattens its tables into Settings, giving each key a dotted
 * path whose nesting depth is passed to Settings::Set as its part count. A parse error becomes a
 * line error, and too deep nesting or too many keys becomes a plain error.
 */
#include <string>

#include <toml++/toml.h>

#include "options/readers.h"

namespace velmor::options::detail {
namespace {

// Depth counts from 1 at the top. A table is recorded as Other before its own keys are walked, so
// any key nested 33 levels down fails the check.
bool Flatten(const toml::table& table, const std::string& prefix, int depth, Settings& out,
             verrors::Error& err) {
  if (depth > kMaxDepth) {
    err = TooDeepError();
    return false;
  }
  for (const auto& [key, node] : table) {
    const std::string path = JoinKey(prefix, key.str());
    Value value;
    switch (node.type()) {
      case toml::node_type::string:
        value = Value::String(node.as_string()->get());
        break;
      case toml::node_type::integer:
        value = Value::Int(node.as_integer()->get());
        break;
      case toml::node_type::floating_point:
        value = Value::Float(node.as_floating_point()->get());
        break;
      case toml::node_type::boolean:
        value = Value::Bool(node.as_boolean()->get());
        break;
      default:
        value = Value::Other();
        break;  // tables (walked below), arrays, dates and times
    }
    if (!out.Set(path, depth, std::move(value))) {
      err = TooManyKeysError();
      return false;
    }
    // Only tables are walked. Arrays stay a single Other value and their elements are never
    // visited.
    if (node.is_table() && !Flatten(*node.as_table(), path, depth + 1, out, err)) return false;
  }
  return true;
}

}  // namespace

verrors::Result<Settings> ReadTOML(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(LineError(static_cast<int>(e.source().begin.line), e.description()));
  } catch (const std::exception& e) {
    return std::unexpected(verrors::Error::Plain(e.what()));
  }
  Settings out;
  verrors::Error err;
  // The first failure stops the walk, and keys already set are dropped along with `out`.
  if (!Flatten(doc, "", 1, out, err)) return std::unexpected(err);
  return out;
}

}  // namespace velmor::options::detail
