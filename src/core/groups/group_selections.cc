#include "core/groups/group_selections.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "config/rules/group_labels.h"
#include "core/groups/group_members.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "log/log.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::proxy_groups"};
constexpr std::string_view kExtension = "json";
/// Of a wait for the engine's list that it is still writing.
constexpr Millis kLongestSnapshot = 8s;

std::string backup_path(std::string_view path, std::string_view extension) {
  path.remove_suffix(kExtension.size());
  return fmt::format("{}{}.{}", path, extension, now_unix_ms());
}

SelectionMap discard_corrupt(const std::string& path, std::string_view error) {
  const std::string backup = backup_path(path, "bak");
  const bool moved = rename_file(path, backup).has_value();
  LOG_WARN(kLog, "[ProxyGroup] group_selections 损坏: {} → 已备份至 {} ({})", error, backup,
           moved ? "成功" : "rename 失败");
  return {};
}

SelectionMap discard_undecryptable(const std::string& path) {
  const std::string backup = backup_path(path, "staleKey.bak");
  (void)rename_file(path, backup);
  LOG_WARN(kLog, "[ProxyGroup] group_selections 旧 key 残留,已备份 path={}", backup);
  return {};
}

bool lists(const Json& group, std::string_view name) {
  return std::ranges::any_of(elements(member(group, "all")),
                             [&](const Json& entry) { return as_text(entry) == name; });
}

bool any_group_lists(const Json& proxies, std::string_view name) {
  return std::ranges::any_of(members(proxies),
                             [&](const auto& proxy) { return lists(proxy.second, name); });
}

bool means_no_such_group(const Result<void>& selected) {
  return !selected && selected.error() == core_error_with_params("net_http_status", {"404"});
}

/// For a choice that was saved under another configuration's name for the main group.
bool replay_in_main_group(uint16_t port, const std::string& main_group, const std::string& alias,
                          const std::string& name) {
  const Result<void> selected = select_node_in_group(port, main_group, name);
  if (selected) {
    LOG_INFO(kLog, "[ProxyGroup] replay 主组别名 {} → {} (实际 {})", alias, name, main_group);
  } else {
    LOG_WARN(kLog, "[ProxyGroup] replay 主组别名映射也失败 {} → {} (尝试 {}): {}", alias, name,
             main_group, selected.error());
  }
  return selected.has_value();
}

/// The URLTest and Fallback groups that the engine keeps pinned though no saved choice asks for it.
/// The engine remembers its pins across reloads and restarts, longer than our choices may last.
std::vector<std::string> unchosen_pins(const Json& snapshot, const SelectionMap& saved) {
  std::vector<std::string> pinned;
  for (const auto& [group, proxy] : members(member(snapshot, "proxies"))) {
    const std::string type = text_at(proxy, "type");
    if ((type == "URLTest" || type == "Fallback") && !text_at(proxy, "fixed").empty() &&
        !saved.contains(group)) {
      pinned.push_back(group);
    }
  }
  return pinned;
}

void release_pin(uint16_t port, const std::string& group) {
  const HttpResult answer = controller_request(
      port, {.method = "DELETE", .path = controller_proxy_path(group), .timeout = 5s});
  if (answer && answer->is_success()) {
    LOG_INFO(kLog, "[ProxyGroup] 解除未经用户选择的固定 {}", group);
  } else {
    LOG_WARN(kLog, "[ProxyGroup] 解除固定失败 {}: {}", group,
             answer ? controller_status_text(answer->status) : answer.error().text);
  }
}

}  // namespace

GroupSelections::GroupSelections(std::string_view data_dir, const EngineContext& engines)
    : path_(join_path(resolve_data_dir(data_dir), "group_selections.json")), engines_(engines) {}

SelectionMap GroupSelections::load_group_selections() const {
  const IoResult<std::string> stored = read_file(path_);
  if (!stored && !stored.error().is_missing()) {
    return discard_corrupt(path_, fmt::format("read {}: {}", path_, stored.error()));
  }
  if (!stored || is_blank(*stored)) return {};

  const std::string text = decrypt_for_storage(*stored);
  if (is_blank(text)) return discard_undecryptable(path_);
  const JsonResult<Json> document = parse_json(text);
  if (!document) return discard_corrupt(path_, document.error().to_string());
  std::optional<SelectionMap> selections = json_as<SelectionMap>(*document);
  return selections ? *std::move(selections) : discard_corrupt(path_, "not an object of texts");
}

Result<void> GroupSelections::update(const std::function<void(SelectionMap&)>& change) {
  const std::lock_guard lock(mutex_);
  const SelectionMap before = load_group_selections();
  SelectionMap after = before;
  change(after);
  if (after == before) return {};
  return save_encrypted_json(path_, dump_json(Json(after)));
}

Result<void> GroupSelections::sync_group_selection(const std::string& group,
                                                   const std::string& name) {
  return update([&](SelectionMap& selections) {
    std::erase_if(selections,
                  [&](const auto& entry) { return equals_ignore_ascii_case(entry.first, group); });
    selections[group] = name;
  });
}

bool GroupSelections::keep_missing_group(std::string_view group) const {
  return !engines_.remote_rules.remote_rule_disabled_reason().empty() ||
         (engines_.generator.label_groups_pruned() && is_label_group_name(group));
}

std::optional<Json> GroupSelections::read_engine_list(uint16_t port,
                                                      const ProgressSource& progress) {
  return fetch_groups_snapshot(port, {800ms, kLongestSnapshot}, progress);
}

Result<size_t> GroupSelections::cleanup_stale_group_selections(
    uint16_t port, const ProgressSource& progress, std::span<const std::string> waiting) {
  if (!path_exists(path_)) return 0;
  return cleanup_against_list(read_engine_list(port, progress).value_or(Json()), waiting);
}

Result<size_t> GroupSelections::cleanup_against_list(const Json& list,
                                                     std::span<const std::string> waiting) {
  if (!path_exists(path_)) return 0;
  const Json& proxies = member(list, "proxies");
  if (!proxies.is_object()) return 0;

  const auto is_stale = [&](const SelectionMap::value_type& entry) {
    const auto& [group, name] = entry;
    // A node that waits is in no group until it joins.
    const bool waits = std::ranges::find(waiting, name) != waiting.end();
    if (is_main_group_alias(group)) {
      if (is_special_group_member(name) || waits || any_group_lists(proxies, name)) return false;
      LOG_INFO(kLog, "[ProxyGroup] cleanup 删除 stale 主组别名 {} → {} (节点已不存在)", group,
               name);
      return true;
    }
    const Json& live = member(proxies, group);
    const bool exists = is_group_type(text_at(live, "type"));
    if (exists ? is_special_group_member(name) || waits || lists(live, name)
               : keep_missing_group(group))
      return false;
    LOG_INFO(kLog, "[ProxyGroup] cleanup 删除 stale: {} → {}", group, name);
    return true;
  };
  size_t dropped = 0;
  TRY(update([&](SelectionMap& selections) { dropped = std::erase_if(selections, is_stale); }));
  return dropped;
}

size_t GroupSelections::replay_group_selections(uint16_t port, const ProgressSource& progress,
                                                Millis budget) {
  const Instant deadline = Clock::now() + budget;
  const Json list =
      fetch_proxies_snapshot(port, {500ms, std::max(500ms, budget)}, progress).value_or(Json());
  return replay_with_list(port, list, time_until(deadline));
}

size_t GroupSelections::replay_with_list(uint16_t port, const Json& snapshot, Millis budget) {
  const SelectionMap saved = load_group_selections();
  const Instant deadline = Clock::now() + budget;
  for (const std::string& group : unchosen_pins(snapshot, saved)) {
    if (Clock::now() >= deadline) break;  // The next start releases the rest.
    release_pin(port, group);
  }
  if (saved.empty()) return 0;
  const std::optional<std::string> main_group = find_main_group(snapshot);

  size_t applied = 0;
  bool hit_timeout = false;
  std::vector<std::string> aliases;
  std::vector<std::string> missing;
  for (const auto& [group, name] : saved) {
    hit_timeout = Clock::now() >= deadline;
    if (hit_timeout) {
      LOG_WARN(kLog, "[ProxyGroup] replay 整体超时,剩余条目下次启动再试 (已处理 {})", applied);
      break;
    }
    const Result<void> selected = select_node_in_group(port, group, name);
    const bool no_group = means_no_such_group(selected);
    if (selected) {
      ++applied;
      LOG_INFO(kLog, "[ProxyGroup] replay {} → {}", group, name);
    } else if (no_group && is_main_group_alias(group) && main_group && *main_group != group &&
               replay_in_main_group(port, *main_group, group, name)) {
      ++applied;
      aliases.push_back(group);
    } else if (no_group && !keep_missing_group(group)) {
      missing.push_back(group);
      LOG_INFO(kLog, "[ProxyGroup] 删除已不存在的 selection {} → {}", group, name);
    } else {
      LOG_INFO(kLog,
               "[ProxyGroup] replay 跳过 (节点已不在新订阅或 backend 暂挂,下次再试) group={} "
               "proxy={} err={}",
               group, name, selected.error());
    }
  }

  if (!hit_timeout) {
    const Result<void> stored = update([&](SelectionMap& selections) {
      for (const std::string& alias : aliases) {
        if (auto entry = selections.extract(alias)) selections[*main_group] = entry.mapped();
      }
      for (const std::string& group : missing) selections.erase(group);
    });
    if (!stored) LOG_WARN(kLog, "[ProxyGroup] 持久化迁移结果失败: {}", stored.error());
  }
  LOG_INFO(kLog,
           "[ProxyGroup] 代理组 selection replay 完成 applied={} skipped_missing={} "
           "skipped_stale={} total={} hit_timeout={}",
           applied, missing.size(), saved.size() - applied - missing.size(), saved.size(),
           hit_timeout);
  return applied;
}

}  // namespace nimbo
