#include "config/rules/group_labels.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr std::string_view kDefaultIcon = "📂";

constexpr std::string_view kBuiltinPolicies[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                 "COMPATIBLE"};

constexpr GroupLabel kGroupLabels[] = {
    {"AI 服务", "🤖", "group_label_ai"},
    {"流媒体", "📺", "group_label_streaming"},
    {"Telegram", "📲", "group_label_telegram"},
    {"社交媒体", "💬", "group_label_social"},
    {"谷歌服务", "🌐", "group_label_google"},
    {"微软服务", "🪟", "group_label_microsoft"},
    {"游戏平台", "🎮", "group_label_games"},
    {"常用国外网站", "🌍", "group_label_foreign_sites"},
    {"Google 中国服务 IP", "🇨🇳", "group_label_google_cn", GroupLabel::Kind::NoGroup},
    {"苹果服务", "🍎", "group_label_apple"},
    {"Apple", "🍎", ""},
    {"广告", "⛔️", ""},
    {"广告拦截", "⛔️", ""},
    {"国内常用网站", "📂", "group_label_domestic_sites"},
    {".cn 域名", "📂", "group_label_cn_domains"},
};

// The symbol and pictograph blocks, and the joiner and selectors that compose them.
bool is_part_of_emoji(char32_t c) {
  return (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0x200D ||
         c == 0xFE0E || c == 0xFE0F;
}

std::string_view without_leading_emoji(std::string_view name) {
  while (!name.empty() && is_part_of_emoji(first_char(name).code_point)) {
    name.remove_prefix(first_char(name).size);
  }
  return trim_start(name);
}

}  // namespace

bool is_main_group_alias(std::string_view name) {
  name = trim(name);
  return std::ranges::any_of(kMainGroupAliases, [&](std::string_view alias) {
    return equals_ignore_ascii_case(name, alias);
  });
}

bool is_builtin_policy(std::string_view name) { return is_listed(kBuiltinPolicies, name); }

std::span<const GroupLabel> group_labels() { return kGroupLabels; }

const GroupLabel* find_group_label(std::string_view label) {
  const GroupLabel* row = std::ranges::find(kGroupLabels, label, &GroupLabel::label);
  return row == std::end(kGroupLabels) ? nullptr : row;
}

std::optional<std::string_view> group_label_i18n_key(std::string_view label) {
  const GroupLabel* row = find_group_label(label);
  return row ? std::optional(row->i18n_key) : std::nullopt;
}

std::string label_group_display_name(std::string_view label) {
  const GroupLabel* row = find_group_label(label);
  const std::string_view icon = row ? row->icon : kDefaultIcon;
  return label.starts_with(icon) ? std::string(label) : fmt::format("{} {}", icon, label);
}

bool is_label_group_name(std::string_view name) {
  const GroupLabel* row = find_group_label(without_leading_emoji(name));
  return row && name == label_group_display_name(row->label);
}

std::optional<std::string> legacy_group_alias(std::string_view name) {
  name = trim(name);
  if (is_main_group_alias(name)) return std::string(kMainGroupPlaceholder);
  if (equals_ignore_ascii_case(name, "DIRECT")) return "DIRECT";
  const GroupLabel* row = find_group_label(without_leading_emoji(name));
  return row ? std::optional(label_group_display_name(row->label)) : std::nullopt;
}

}  // namespace nimbo
