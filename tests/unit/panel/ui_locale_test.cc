#include "panel/ui_locale.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(UiLocale, NegotiatesCodesAndAliasesAndClearsOnAnythingElse) {
  const std::pair<const char*, std::optional<std::string>> steps[] = {
      {"zh", "zh-CN"}, {"JA", {}}, {"zh_Hant", "zh-TW"}, {"en_US", {}}, {" ja ", "ja-JP"}, {"", {}},
  };
  for (const auto& [locale, tag] : steps) {
    set_ui_locale(locale);
    EXPECT_EQ(current_ui_locale(), tag) << locale;
  }
}

TEST(UiLocale, RetainsOnlyExactCodesWithText) {
  EXPECT_EQ(retain_supported_locales({{"en", " a "}, {"zh", "b"}, {"zh_TW", " "}, {"de", "c"}}),
            (LocalizedTexts{{"en", " a "}}));
}

}  // namespace
}  // namespace nimbo
