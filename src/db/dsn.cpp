/*
 * Parses a DSN with libpq's own parser and rebuilds it for display, or scrubs libpq's parse error.
 * MaskDSN walks the parsed option array, keeps only options that have a value, and swaps the
 * password's value for the mask. ScrubDSNError walks the message's double-quoted fragments and
 * masks each one that also occurs in the DSN. A lone "=" or a keyword libpq knows is left as it
 * is, since neither carries a secret.
 */
#include "db/dsn.h"

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace velmor::db {
namespace {

constexpr std::string_view kMask = "xxxxx";

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// A value in the quoting libpq reads back: single quotes when needed,
// backslash before quotes and backslashes.
std::string QuoteValue(std::string_view v) {
  // An empty value is quoted as well, since bare it would read back as nothing; for example, a b
  // gives 'a b' and it's gives 'it\'s'.
  const bool plain = !v.empty() && v.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

bool IsKeyword(std::string_view word) {
  Options defaults(PQconndefaults(), &PQconninfoFree);
  if (!defaults) return false;
  // libpq's option arrays end with an entry whose keyword is null, which stops the walk.
  for (const PQconninfoOption* o = defaults.get(); o->keyword; ++o) {
    if (word == o->keyword) return true;
  }
  return false;
}

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  char* err = nullptr;
  Options opts(PQconninfoParse(std::string(dsn).c_str(), &err), &PQconninfoFree);
  if (err) PQfreemem(err);
  if (!opts) return "<unparsable DSN>";
  std::string out;
  for (const PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    if (!out.empty()) out += ' ';
    out += o->keyword;
    out += '=';
    out += std::string_view(o->keyword) == "password" ? std::string(kMask) : QuoteValue(o->val);
  }
  return out;
}

std::string ScrubDSNError(std::string_view message, std::string_view dsn) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const auto open = message.find('"', pos);
    // An unmatched opening quote leaves the rest of the message as it is, with nothing masked.
    const auto close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out += message.substr(pos);
      break;
    }
    const auto fragment = message.substr(open + 1, close - open - 1);
    out += message.substr(pos, open + 1 - pos);
    const bool safe =
        fragment == "=" || IsKeyword(fragment) || dsn.find(fragment) == std::string_view::npos;
    out += safe ? std::string(fragment) : std::string(kMask);
    out += '"';
    pos = close + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace velmor::db
