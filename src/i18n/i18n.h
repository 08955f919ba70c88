#pragma once
// Translation of the fixed English texts of events and event exports.
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::i18n {

// Loads the catalogue; call once at start-up, before Translate is used.
verrors::Error Init();

// The text in the language `lang` names (a tag such as "ru-RU" or an
// Accept-Language list). "en", "eng" and "english" in any case give the text
// unchanged; every other name picks the best catalogue language. A text that
// is no key comes back unchanged.
std::string Translate(std::string_view lang, std::string_view text);

}  // namespace velmor::i18n
