#pragma once
#include <span>
#include <string_view>
#include <utility>

namespace velmor::i18n {

using Entry = std::pair<std::string_view, std::string_view>;  // English key, translation

struct Language {
  std::string_view tag;  // BCP 47
  std::span<const Entry> entries;
};

// Every catalogue language; the first is chosen when no other matches.
std::span<const Language> Catalogue();

}  // namespace velmor::i18n
