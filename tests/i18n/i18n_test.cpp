/*
 * Checks the translation catalogue and Translate. The catalogue must hold one language, tagged
 * "ru", with 63 distinct keys. Translate keeps the text for the three English names in any letter
 * case, gives the Russian entry for every other language string tested, and returns text that has
 * no entry unchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "i18n/catalogue.h"
#include "i18n/i18n.h"

namespace velmor::i18n {
namespace {

class Translation : public ::testing::Test {
 protected:
  // Init runs once for the whole suite; a falsy result means the catalogue loaded, and a failure
  // stops every test in the suite.
  static void SetUpTestSuite() { ASSERT_FALSE(Init()); }
};

TEST_F(Translation, CatalogueHoldsSixtyThreeDistinctRussianEntries) {
  ASSERT_EQ(Catalogue().size(), 1u);
  EXPECT_EQ(Catalogue()[0].tag, "ru");
  std::set<std::string_view> keys;
  for (const auto& [key, text] : Catalogue()[0].entries) keys.insert(key);
  EXPECT_EQ(keys.size(), 63u);
}

TEST_F(Translation, LanguageChoice) {
  struct Case {
    std::string_view lang, text, want;
  };
  const Case cases[] = {
      {"EN", "alarm", "alarm"},
      {"english", "alarm", "alarm"},
      {"Eng", "Events", "Events"},
      {"ru-RU", "alarm", "Тревога"},
      {"de", "alarm", "Тревога"},
      {"", "alarm", "Тревога"},
      {"en-US", "alarm", "Тревога"},  // only the three English names keep the text
      {"de-DE,en;q=0.8", "Port", "Канал"},
      {"ru", "Voltage", "Voltage"},
      {"ru", "Normal state after block opening", "Корпус закрыт"},
      {"ru", "Velmor-T1", "ВЕЛМОР-Т1"},
      {"ru", "Velmor-S", "Velmor-S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Translate(c.lang, c.text), c.want) << c.lang << " / " << c.text;
  }
}

}  // namespace
}  // namespace velmor::i18n
