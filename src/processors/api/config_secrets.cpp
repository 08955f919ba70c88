/*
 * Strips secret configuration keys for a backup and puts them back on a restore. For TOML, the
 * text is parsed with toml++. Sections and keys are matched case-insensitively against
 * kSecretKeys, and the keys are erased, or copied from the replaced file where the restored text
 * lacks them. Any other format is filtered line by line, by the key each line appears to set.
 * Unchanged input is returned verbatim, so comments and layout survive unless something had to be
 * removed or added.
 */
#include "processors/api/config_secrets.h"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

namespace velmor::processors::api {
namespace {

struct SecretKey {
  std::string_view section, key;
};

// This is the only list of secret keys. The TOML paths and the line filter both read it, comparing
// against these lower-case names.
constexpr SecretKey kSecretKeys[] = {
    {"auth", "secret"},
    {"auth", "admin_password"},
    {"auth", "restore_password"},
    {"db", "dsn"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Keys are read case-insensitively, so "[Auth] Secret" is auth.secret too.
template <typename Table, typename Each>
void ForEachSection(Table& doc, std::string_view name, Each each) {
  // A document can hold several tables whose names differ only in case, and each of them is
  // visited.
  for (auto& [key, node] : doc) {
    if (Lower(key.str()) == name && node.is_table()) each(*node.as_table());
  }
}

// The value of the key in any spelling; nullptr when none is set.
const toml::node* Find(const toml::table& doc, const SecretKey& k) {
  const toml::node* value = nullptr;
  ForEachSection(doc, k.section, [&](const toml::table& section) {
    for (const auto& [key, node] : section) {
      // When a section spells the key more than once, the last match visited wins.
      if (Lower(key.str()) == k.key) value = &node;
    }
  });
  return value;
}

// Removes every spelling of the key; true when one was there.
bool Erase(toml::table& doc, const SecretKey& k) {
  bool found = false;
  ForEachSection(doc, k.section, [&](toml::table& section) {
    // erase returns the next element, so the iterator advances only when nothing was removed.
    for (auto it = section.begin(); it != section.end();) {
      if (Lower(it->first.str()) == k.key) {
        it = section.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
  });
  return found;
}

verrors::Result<toml::table> Parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // A parse failure becomes "line N: description", using the line where the error starts.
    return std::unexpected(verrors::Error::Errorf(
        "line %d: %s", static_cast<int>(e.source().begin.line), std::string(e.description())));
  } catch (const std::exception& e) {
    return std::unexpected(verrors::Error::Plain(e.what()));
  }
}

std::string Dump(const toml::table& doc) {
  std::ostringstream out;
  out << doc << "\n";
  return out.str();
}

// The key a line of a properties, dotenv, INI, HCL, YAML or JSON file sets,
// lower-cased, with "." and "-" as "_": "auth_secret", "secret", ...
std::string KeyOfLine(std::string_view line) {
  // For example, `  "auth.secret": "x"` skips the spaces and the quote and stops at the closing
  // quote, giving "auth_secret". `SECRET=abc` gives "secret", and `admin-password: x` gives
  // "admin_password".
  const auto begin = line.find_first_not_of(" \t\"'");
  if (begin == std::string_view::npos) return {};
  const auto end = line.find_first_of("=:\"' \t", begin);
  std::string key = Lower(line.substr(begin, end == std::string_view::npos ? end : end - begin));
  std::replace(key.begin(), key.end(), '.', '_');
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

bool SetsSecret(std::string_view line) {
  const std::string key = KeyOfLine(line);
  return std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys), [&](const SecretKey& k) {
    const std::string full = std::string(k.section) + "_" + std::string(k.key);
    // A bare key also matches, so a line setting "dsn" or "secret" is dropped under any section
    // header.
    return key == k.key || key == full;
  });
}

}  // namespace

verrors::Result<std::string> WithoutSecrets(std::string_view file_name, std::string_view text) {
  // The extension is compared case-insensitively, so ".TOML" also takes the TOML path.
  if (!Lower(file_name).ends_with(".toml")) {
    std::string out;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      // Every kept line gets "\n", so text without a final newline gains one.
      if (!SetsSecret(line)) out += line + "\n";
    }
    return out;
  }
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  bool found = false;
  // Erase is on the left so it runs for every key even after `found` is true. Swapping the
  // operands would short-circuit the later erasures.
  for (const SecretKey& k : kSecretKeys) found = Erase(*doc, k) || found;
  return found ? Dump(*doc) : std::string(text);
}

verrors::Result<std::string> WithSecretsOf(std::string_view text, std::string_view replaced) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto old = Parse(replaced);
  // An unparsable old file is not an error: the restored text comes back as it is. An unparsable
  // `text`, by contrast, fails.
  if (!old) return std::string(text);
  bool added = false;
  for (const SecretKey& k : kSecretKeys) {
    const toml::node* value = Find(*old, k);
    // A value the restored text already sets, in any spelling, is kept.
    if (!value || Find(*doc, k)) continue;
    toml::table* section = nullptr;
    // When several tables match the section name, the first one visited receives the key.
    ForEachSection(*doc, k.section, [&](toml::table& t) { section = section ? section : &t; });
    if (!section) {
      doc->insert(std::string(k.section), toml::table{});
      section = doc->get_as<toml::table>(std::string(k.section));
      if (!section) continue;  // the name is taken by a value that is no table
    }
    // visit copies the value with its own TOML type, under the lower-case key name from
    // kSecretKeys.
    value->visit([&](const auto& v) { section->insert(std::string(k.key), v); });
    added = true;
  }
  return added ? Dump(*doc) : std::string(text);
}

}  // namespace velmor::processors::api
