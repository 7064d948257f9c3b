#include "core/subscriptions/node_rates.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/account/internal_url.h"
#include "core/account/panel_caller.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "log/log.h"
#include "node/standard_node.h"
#include "storage/cipher.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::node_rates"};

constexpr Seconds kRefreshWindow = 10s;

std::optional<std::string> rates_store_path(std::string_view data_dir) {
  if (is_blank(data_dir)) return std::nullopt;
  return opaque_file_path(resolve_data_dir(trim(data_dir)), "sub_rates");
}

NodeRateTable load_table(std::string_view data_dir) {
  const auto path = rates_store_path(data_dir);
  if (!path) return {};
  const IoResult<std::string> stored = read_file(*path);
  if (!stored) return {};
  const JsonResult<Json> json = parse_json(decrypt_for_storage(*stored));
  const auto rates = json ? json_as<std::map<std::string, double>>(*json) : std::nullopt;
  if (!rates) {
    LOG_WARN(kLog, "[倍率] 落盘倍率表解析失败，按空表处理 err={}",
             json ? "not an object of numbers" : json.error().to_string());
    return {};
  }
  LOG_INFO(kLog, "[倍率] 已读回落盘倍率表 entries={}", rates->size());
  return {rates->begin(), rates->end()};
}

void store_table(std::string_view data_dir, const NodeRateTable& table) {
  const auto path = rates_store_path(data_dir);
  if (!path) return;
  const TextResult<std::string> encrypted = encrypt_for_storage(dump_json(Json(table)));
  if (!encrypted) {
    LOG_WARN(kLog, "[倍率] 倍率表加密失败，跳过落盘 err={}", encrypted.error());
  } else if (const auto written = write_file_if_changed(*path, *encrypted); !written) {
    LOG_WARN(kLog, "[倍率] 倍率表{}失败（内存表仍生效） err={}",
             written.error().step == WriteError::Step::Rename ? "落盘" : "临时文件写入",
             written.error());
  }
}

}  // namespace

std::shared_ptr<const NodeRateTable> NodeRates::table() {
  const auto state = state_.lock();
  if (!state->table) state->table = std::make_shared<NodeRateTable>(load_table(data_dir_));
  return state->table;
}

void NodeRates::refresh(std::string_view session_json) {
  if (is_blank(session_json)) return;
  const Result<Session> session = parse_session(session_json);
  if (!session) return;
  const std::string_view kind = panel_type_to_string(session->panel_type);
  if (!panel_supports(session->panel_type, PanelCapability::ServerRates)) {
    LOG_INFO(kLog, "[倍率] 该面板无 server/fetch 接口，清空倍率表 panel_type={}", kind);
    return clear_panel_rates();
  }
  if (!settings_.snapshot()->features.show_node_rate) {
    LOG_DEBUG(kLog, "[倍率] showNodeRate 关闭，跳过面板请求");
    return;
  }

  // The client stands at the rotation's endpoint, but the request, token and all, goes to the
  // session's own panel, as every signed-in request does.
  const std::string address = settings_.api_endpoints().effective_panel_url(session->panel_url);
  std::optional<std::string> proxy;
  if (pre_proxy_.is_forced() && !is_internal_panel_url(address, /*forced=*/true)) {
    proxy = pre_proxy_.get_proxy_url_forced();
    if (!proxy) {
      LOG_INFO(kLog, "[倍率] 前置代理未就绪，本轮跳过倍率拉取");
      return;
    }
  }
  const auto client = panel_.build_panel_client(address, kind, proxy);
  if (!client) {
    LOG_WARN(kLog, "[倍率] 面板客户端构建失败，沿用上次倍率表 err={} url={}", client.error(),
             redact_url(address));
    return;
  }

  const std::optional<uint64_t> generation = begin_refresh();
  if (!generation) return;
  const auto servers = (*client)->fetch_server_rates(*session);
  if (!servers) {
    LOG_WARN(kLog, "[倍率] server/fetch 失败，沿用上次倍率表 err={}", servers.error());
  } else if (servers->empty()) {
    LOG_INFO(kLog, "[倍率] 面板返回空列表，沿用上次倍率表");
  } else {
    adopt(*servers, *generation);
  }
}

std::optional<uint64_t> NodeRates::begin_refresh() {
  const auto state = state_.lock();
  const Instant now = Clock::now();
  if (state->last_refresh && now - *state->last_refresh < kRefreshWindow) {
    LOG_DEBUG(kLog, "[倍率] 距上次刷新不足一个窗口，跳过面板请求 window_s={}",
              kRefreshWindow.count());
    return std::nullopt;
  }
  state->last_refresh = now;
  return state->generation;
}

void NodeRates::adopt(std::span<const ServerRate> servers, uint64_t generation) {
  const auto table = std::make_shared<NodeRateTable>();
  for (const ServerRate& server : servers) {
    if (server.rate) (*table)[server.name] = *server.rate;
  }
  // The file is written under the lock too, or it could outlive a clearing.
  const auto state = state_.lock();
  if (state->generation != generation) {
    LOG_INFO(kLog, "[倍率] 结果回来时表已被清过，丢弃本轮结果 fetched_at={} current={}", generation,
             state->generation);
    return;
  }
  LOG_INFO(kLog, "[倍率] 面板倍率表已刷新 servers={} with_rate={}", servers.size(), table->size());
  state->table = table;
  store_table(data_dir_, *table);
}

void NodeRates::apply(std::span<StandardNode> nodes) {
  const auto rates = table();
  size_t matched = 0;
  for (StandardNode& node : nodes) {
    const auto found = rates->find(node.name);
    node.rate = found == rates->end() ? std::nullopt : std::optional(found->second);
    matched += node.rate.has_value();
  }
  LOG_INFO(kLog, "[倍率] 已套用倍率表 matched={} total={}", matched, nodes.size());
}

void NodeRates::clear_panel_rates() {
  const auto state = state_.lock();
  const bool was_empty = state->table && state->table->empty();
  *state = {.table = std::make_shared<NodeRateTable>(), .generation = state->generation + 1};

  const auto path = rates_store_path(data_dir_);
  if (was_empty || !path) return;
  const IoResult<void> removed = remove_file(*path);
  if (removed) return;
  if (removed.error().is_missing()) {
    LOG_DEBUG(kLog, "[倍率] 无落盘倍率表可删（内存表已清空）");
  } else {
    LOG_WARN(kLog, "[倍率] 落盘倍率表删除失败，下次启动可能读回旧表 err={}", removed.error());
  }
}

}  // namespace nimbo
