#include "panel/ui_locale.h"

#include <algorithm>

#include "base/debug_form.h"
#include "base/guarded.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::locale"};

Guarded<std::optional<std::string>> negotiated_tag;

std::optional<std::string> negotiate(std::string_view code) {
  if (code == "zh") code = "zh_CN";
  if (code == "zh_Hant") code = "zh_TW";
  const auto locale = std::ranges::find(kUiLocales, code, &UiLocale::code);
  if (locale == kUiLocales.end()) return std::nullopt;
  return std::string(locale->tag);
}

}  // namespace

bool is_supported_locale(std::string_view code) {
  return std::ranges::find(kUiLocales, code, &UiLocale::code) != kUiLocales.end();
}

void set_ui_locale(std::string_view locale) {
  LOG_INFO(kLog, "[Panel] 设置 UI locale 协商 locale={}", locale);
  std::optional<std::string> tag = negotiate(trim(locale));
  LOG_DEBUG(kLog, "[panel] UI locale 协商更新 locale={} bcp47={}", locale, debug_form(tag));
  negotiated_tag.set(std::move(tag));
}

std::optional<std::string> current_ui_locale() { return negotiated_tag.get(); }

LocalizedTexts retain_supported_locales(LocalizedTexts texts) {
  std::erase_if(texts, [](const auto& entry) {
    return !is_supported_locale(entry.first) || is_blank(entry.second);
  });
  return texts;
}

}  // namespace nimbo
