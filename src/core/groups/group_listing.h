#pragma once

// The engine's policy groups as the web interface shows them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "core/groups/group_selections.h"

namespace nimbo {

struct ProxyGroupUi {
  std::string name;
  std::string group_type;  ///< As the engine spells it.
  std::string now;
  std::vector<std::string> all;  ///< Without "DIRECT" and the other special members.
  bool is_main = false;
  bool is_builtin = false;
  bool is_user_selected = false;
  std::optional<uint32_t> now_latency_ms;
  uint32_t display_order = 0;
  std::string icon;
  std::optional<std::string> label_key;
};

OrderedJson proxy_group_json(const ProxyGroupUi& group);
bool read_json(const Json& json, ProxyGroupUi& group);

enum class GroupSource { Live, Cache, Empty };

/// "live", "cache" or "empty".
std::string_view to_string(GroupSource source);

struct ProxyGroupSnapshot {
  std::vector<ProxyGroupUi> groups;
  GroupSource source = GroupSource::Empty;
  std::optional<std::string> main_group;
  std::optional<std::string> auto_group;  ///< Only in a live snapshot.
  uint64_t fetched_at_ms = 0;
};

/// Of the controller's answer to GET /proxies: the automatic groups first, then by name.
ProxyGroupSnapshot live_group_snapshot(const Json& document);
/// Of groups that an earlier run, perhaps of another release, has stored.
ProxyGroupSnapshot cached_group_snapshot(std::vector<ProxyGroupUi> groups);

/// Shows each saved choice as its group's current member, if the group still has it.
void apply_saved_selections(std::span<ProxyGroupUi> groups, const SelectionMap& selections);

/// The emoji or flag with which the name begins; empty when there is none.
std::string_view leading_emoji_icon(std::string_view name);

/// The key by which the web interface translates the name of one of the engine's groups.
std::optional<std::string> builtin_group_label_key(std::string_view name, bool is_main);
/// The same for the label or the outbound of a routing rule.
std::optional<std::string> group_label_key(std::string_view name);

}  // namespace nimbo
