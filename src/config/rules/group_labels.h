#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbo {

/// Stands for the main group in the operator's templates.
inline constexpr std::string_view kMainGroupPlaceholder = "$app_name";

/// The label of a rule for which the user chose none.
inline constexpr std::string_view kCustomRuleLabel = "自定义";

/// What other configurations call the main group, in the order in which to look them up.
inline constexpr std::array<std::string_view, 11> kMainGroupAliases = {
    "PROXY",      "Proxy",     "proxy",    "🚀 节点选择", "🚀节点选择", "节点选择",
    "🔰 国外流量", "🔰国外流量", "国外流量", "V2Board",    "PROXY-UDP"};

/// Whether `name`, trimmed and ignoring ASCII case, is one of kMainGroupAliases.
bool is_main_group_alias(std::string_view name);

/// Whether `name` is exactly one of the policies that the engine defines itself.
bool is_builtin_policy(std::string_view name);

/// A built-in label of routing rules. Rules with a proxy label get a policy group of their own.
struct GroupLabel {
  enum class Kind { Proxy, NoGroup };

  std::string_view label;
  std::string_view icon;
  std::string_view i18n_key;  ///< Empty for labels without a translation.
  Kind kind = Kind::Proxy;
};

std::span<const GroupLabel> group_labels();

/// The row of exactly this label, or null.
const GroupLabel* find_group_label(std::string_view label);

/// The row's translation key, which may be empty; nothing for a label that is not built in.
std::optional<std::string_view> group_label_i18n_key(std::string_view label);

/// "{icon} {label}", the name of the label's group; a label that has its icon stays as it is.
std::string label_group_display_name(std::string_view label);

/// Whether `name` is the display name of a built-in label.
bool is_label_group_name(std::string_view name);

/// Our name for a group of a foreign template: kMainGroupPlaceholder, "DIRECT", or the display
/// name of the built-in label that `name` spells with any emoji in front, or with none.
std::optional<std::string> legacy_group_alias(std::string_view name);

}  // namespace nimbo
