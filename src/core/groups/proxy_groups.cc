#include "core/groups/proxy_groups.h"

#include "base/files.h"
#include "base/json_record.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/group_members.h"
#include "core/groups/node_faults.h"
#include "engine/controller.h"
#include "log/errors.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::proxy_groups"};
constexpr Millis kListingTimeout = 800ms;
/// On a router an engine takes seconds to write a list of thousands of nodes.
constexpr ProgressBound kListingWait{kListingTimeout, 5s};

}  // namespace

ProxyGroups::ProxyGroups(std::string_view data_dir, EngineControl& engine,
                         GroupSelections& selections, NodeFaults& faults, Millis burst)
    : cache_path_(join_path(resolve_data_dir(data_dir), "group_data_cache.json")),
      engine_(engine),
      selections_(selections),
      faults_(faults),
      burst_(burst) {}

ProxyGroupSnapshot ProxyGroups::list_proxy_groups(std::stop_token stop) {
  LOG_DEBUG(kLog, "▶ 拉取代理组快照 method=list_proxy_groups");
  if (auto recent = burst_snapshot()) return *std::move(recent);

  std::optional<ProxyGroupSnapshot> snapshot = ask_engine(stop);
  if (!snapshot) snapshot = read_cache_file();
  if (!snapshot) {
    LOG_INFO(kLog, "⚠ 无 live 也无 cache，返回空快照 method=list_proxy_groups");
    return {.fetched_at_ms = now_unix_ms()};
  }
  apply_saved_selections(snapshot->groups, selections_.load_group_selections());
  LOG_INFO(kLog, "✓ 代理组快照取自{} method=list_proxy_groups groups={} source={}",
           snapshot->source == GroupSource::Live ? " Clash API" : "本地缓存",
           snapshot->groups.size(), snapshot->source);
  if (!snapshot->groups.empty()) burst_cache_.set(Burst{Clock::now(), *snapshot});
  return *std::move(snapshot);
}

std::optional<ProxyGroupSnapshot> ProxyGroups::burst_snapshot() const {
  const auto cache = burst_cache_.lock();
  if (!*cache || Clock::now() - (*cache)->stored_at >= burst_) return std::nullopt;
  LOG_DEBUG(kLog, "命中 burst cache,跳过 HTTP+IO method=list_proxy_groups");
  return (*cache)->snapshot;
}

void ProxyGroups::forget_told_groups() {
  burst_cache_.set(std::nullopt);
  std::ignore = remove_file_if_exists(cache_path_);
}

std::optional<ProxyGroupSnapshot> ProxyGroups::ask_engine(std::stop_token stop) const {
  const uint16_t port = engine_.controller_port();
  const ProgressSource work = engine_.engine_progress();
  const auto document = work() ? fetch_proxies_snapshot(port, kListingWait, work, stop)
                               : fetch_proxies_snapshot(port, kListingTimeout, stop);
  if (!document) return std::nullopt;
  ProxyGroupSnapshot snapshot = live_group_snapshot(*document);

  OrderedJson stored = OrderedJson::array();
  for (const ProxyGroupUi& group : snapshot.groups) stored.push_back(proxy_group_json(group));
  if (const auto saved = save_encrypted_json(cache_path_, dump_json(stored)); !saved)
    LOG_WARN(kLog, "代理组缓存写盘失败 method=list_proxy_groups error={}", saved.error());
  return snapshot;
}

std::optional<ProxyGroupSnapshot> ProxyGroups::read_cache_file() const {
  LOG_DEBUG(kLog, "Clash API 不可用，尝试本地缓存 method=list_proxy_groups");
  const auto stored = load_encrypted_json(cache_path_);
  if (stored) {
    if (auto groups = json_as<std::vector<ProxyGroupUi>>(*stored))
      return cached_group_snapshot(*std::move(groups));
    internal_error("internal_serialize_failed", "not an array of groups");
    return std::nullopt;
  }
  switch (const StoreError& error = stored.error(); error.fault) {
    case StoreFault::Missing:
      break;
    case StoreFault::Unreadable:
      internal_error("internal_unexpected", fmt::format("read {}: {}", cache_path_, error.text));
      break;
    case StoreFault::Undecryptable:
      std::ignore = remove_file(cache_path_);
      LOG_WARN(kLog, "[ProxyGroup] group_data_cache 旧 key 残留,已删除 {}", cache_path_);
      break;
    case StoreFault::Unparsable:
      internal_error("internal_serialize_failed", error.text);
      break;
  }
  return std::nullopt;
}

Result<bool> ProxyGroups::select_proxy_in_group(const std::string& group, const std::string& name) {
  const uint16_t port = engine_.controller_port();
  const std::optional<std::string> superseded = faults_.write_select_marker(name, group, port);
  LOG_INFO(kLog, "▶ 切换策略组成员 method=select_proxy_in_group group={} proxy={}", group, name);
  burst_cache_.set(std::nullopt);

  const bool running = engine_.engine_failure_from_state().is_running();
  if (const Result<void> switched = select_node_in_group(port, group, name); !switched) {
    if (running) return fail(switched.error());
    TRY(selections_.sync_group_selection(group, name));
    LOG_INFO(kLog, "[ProxyGroup] 控制面不可达且引擎未运行,仅持久化 selection: {} → {}", group,
             name);
    return false;
  }

  if (const Result<void> saved = selections_.sync_group_selection(group, name); !saved)
    LOG_WARN(kLog, "[ProxyGroup] API 切换成功但持久化失败 {} → {}: {}", group, name, saved.error());
  LOG_INFO(kLog, "[ProxyGroup] 已切换 {} → {}", group, name);
  set_telemetry_tag("subscription.current_node", name);
  add_breadcrumb("proxy", fmt::format("switch {} -> {}", group, name));
  close_all_connections(port);
  faults_.clear_notice_if_user_selected_other(superseded);
  return true;
}

}  // namespace nimbo
