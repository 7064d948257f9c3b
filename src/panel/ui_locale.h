#pragma once

// The language of the web interface. It is process-wide, and any thread may set or read it.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

struct UiLocale {
  std::string_view code;  ///< As the interface and the operator's documents write it.
  std::string_view tag;   ///< BCP 47, for request headers.
};

inline constexpr std::array<UiLocale, 9> kUiLocales{{
    {"en", "en-US"},
    {"zh_CN", "zh-CN"},
    {"zh_TW", "zh-TW"},
    {"ja", "ja-JP"},
    {"ko", "ko-KR"},
    {"vi", "vi-VN"},
    {"ru", "ru-RU"},
    {"fa", "fa-IR"},
    {"ar", "ar-SA"},
}};

/// Whether `code` is exactly one of the codes of `kUiLocales`.
bool is_supported_locale(std::string_view code);

/// Takes a locale code, or the alias "zh" or "zh_Hant". Any other text clears the language.
void set_ui_locale(std::string_view locale);

/// The language as a BCP 47 tag; nothing when none is set.
std::optional<std::string> current_ui_locale();

/// Texts by locale code.
using LocalizedTexts = std::map<std::string, std::string>;

/// The entries of a supported locale whose text is not blank.
LocalizedTexts retain_supported_locales(LocalizedTexts texts);

}  // namespace nimbo
