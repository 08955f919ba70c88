/*
 * Loads the catalogue once into maps keyed by English text, then translates texts on request. Init
 * builds a Store and publishes it through an atomic pointer. Translate reads that pointer without
 * locking, picks a language from the caller's tag or Accept-Language list and looks the text up.
 * Before Init, or when nothing matches, the text comes back unchanged.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "logging/registry.h"

namespace velmor::i18n {
namespace {

using Messages = std::map<std::string, std::string, std::less<>>;

// Written once by Init, read only afterwards.
struct Store {
  // Kept in the order of the catalogue, so front() is the fallback language.
  std::vector<std::pair<std::string, Messages>> languages;  // catalogue order
};
// Null until Init stores a Store; Translate then returns every text unchanged.
std::atomic<const Store*> store{nullptr};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The primary language subtags of a tag or Accept-Language list, highest
// weight first (stable for equal weights).
std::vector<std::string> Preferences(std::string_view list) {
  std::vector<std::pair<double, std::string>> prefs;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    double q = 1;
    // A q parameter that atof cannot read gives 0, and the item is then dropped like q=0.
    if (const auto semi = item.find(';'); semi != std::string_view::npos) {
      const std::string_view param = Trim(item.substr(semi + 1));
      if (param.starts_with("q=")) q = std::atof(std::string(param.substr(2)).c_str());
      item = item.substr(0, semi);
    }
    item = Trim(item);
    // With no '-' or '_', find_first_of gives npos and the whole item is kept. "ru-RU;q=0.8,
    // en;q=0.9, de" yields de (1), en (0.9), ru (0.8).
    const std::string primary = Lower(item.substr(0, item.find_first_of("-_")));
    if (!primary.empty() && q > 0) prefs.emplace_back(q, primary);
  }
  std::stable_sort(prefs.begin(), prefs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& p : prefs) out.push_back(std::move(p.second));
  return out;
}

// Takes the first preference that names a catalogue tag. For "en, ru", Translate's English check
// sees the whole string, "en" is no catalogue tag, and Russian is chosen.
const Messages* Match(const Store& s, std::string_view lang) {
  if (s.languages.empty()) return nullptr;
  for (const auto& want : Preferences(lang)) {
    for (const auto& [tag, messages] : s.languages) {
      if (tag == want) return &messages;
    }
  }
  // An empty name, or one with no known subtag, falls back to the first language.
  return &s.languages.front().second;
}

}  // namespace

verrors::Error Init() {
  auto* s = new Store();  // lives until the process ends
  for (const auto& language : Catalogue()) {
    Messages messages;
    for (const auto& [key, text] : language.entries) {
      // emplace returns false when the key is already present.
      if (key.empty() || text.empty() || !messages.emplace(key, text).second) {
        // The partly built store is freed, and any earlier store stays published.
        delete s;
        return verrors::VelmorError::New()
            .Type("set string failed")
            .Messagef("unable to set i18n message (key=%s, msg=%s): %s", key, text,
                      key.empty() || text.empty() ? "empty text" : "duplicate key");
      }
    }
    logging::Main()
        .WithField("size", messages.size())
        .WithField("lang", language.tag)
        .Info("Translate for language initialized");
    s->languages.emplace_back(std::string(language.tag), std::move(messages));
  }
  // An earlier store is not freed, because a Translate call may still be reading it.
  store.store(s);  // a replaced store may still be read: kept
  return {};
}

std::string Translate(std::string_view lang, std::string_view text) {
  const std::string lower = Lower(Trim(lang));
  // Only the whole trimmed name is compared here, so a list that starts with "en" still goes to
  // Match.
  if (lower == "en" || lower == "eng" || lower == "english") return std::string(text);
  const Store* s = store.load();
  const Messages* messages = s ? Match(*s, lang) : nullptr;
  if (!messages) return std::string(text);
  const auto it = messages->find(text);
  return it == messages->end() || it->second.empty() ? std::string(text) : it->second;
}

}  // namespace velmor::i18n
