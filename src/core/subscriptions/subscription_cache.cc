#include "core/subscriptions/subscription_cache.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/debug_form.h"
#include "base/digest.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/settings/lenient_json.h"
#include "log/log.h"
#include "node/node_json.h"
#include "resilience/multi_source.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::resilience"};

constexpr int kEnvelopeVersion = 2;

std::string cache_path(std::string_view data_dir) {
  const std::string dir = resolve_data_dir(data_dir);
  migrate_to_opaque_name(dir, "subscription_cache.enc", "sub_cache");
  return opaque_file_path(dir, "sub_cache");
}

Json header_info_json(const std::optional<SubscriptionHeaderInfo>& info) {
  if (!info) return nullptr;
  return {
      {"upload", info->upload},
      {"download", info->download},
      {"total", info->total},
      {"expire", info->expire},
      {"profile_title", info->profile_title},
      {"profile_update_interval_hours", info->profile_update_interval_hours},
      {"support_url", info->support_url},
      {"profile_web_page_url", info->profile_web_page_url},
  };
}

std::string envelope_text(const OwnerFingerprints& owner, const MultiSourceOutcome& fetched) {
  Json envelope{{"fps", owner}, {"v", kEnvelopeVersion}};
  Json& payload = envelope["payload"];
  payload["nodes_json"] = nodes_to_json(fetched.result.nodes);
  payload["header_info"] = header_info_json(fetched.result.header_info);
  payload["node_count"] = fetched.result.nodes.size();
  payload["source_url"] = fetched.winner_url;
  payload["channel"] = fetched.channel;
  return dump_json(envelope);
}

/// Older files name one owner, under "fp".
std::vector<std::string> stored_owner(const Json& envelope) {
  if (const Json& list = member(envelope, "fps"); list.is_array()) return json_string_list(list);
  if (const auto single = as_text(member(envelope, "fp"))) return {std::string(*single)};
  return {};
}

}  // namespace

OwnerFingerprints subscription_owner_fingerprints(const CachedUserInfo& account,
                                                  std::string_view session_json,
                                                  std::span<const std::string> urls) {
  OwnerFingerprints owner;
  const auto add = [&](std::string_view key, std::string_view value) {
    if (!is_blank(value)) owner.insert(sha256_hex16(fmt::format("{}:{}", key, trim(value))));
  };
  add("token", text_at(parse_json(session_json).value_or(Json()), "token"));
  add("token", account.token);
  add("uuid", account.uuid);
  add("email", account.email);

  std::set<std::string_view> addresses;
  for (const std::string& url : urls) addresses.insert(trim(url));
  addresses.erase("");
  if (!addresses.empty()) owner.insert(sha256_hex16("urls:" + join(addresses, "\n") + '\n'));
  return owner;
}

void save_subscription_cache(std::string_view data_dir, const OwnerFingerprints& owner,
                             const MultiSourceOutcome& fetched) {
  if (owner.empty()) return;
  const TextResult<std::string> encrypted = encrypt_for_storage(envelope_text(owner, fetched));
  if (!encrypted) return;
  const std::string path = cache_path(data_dir);
  if (const auto written = write_file_if_changed(path, *encrypted)) {
    LOG_INFO(kLog, "[NimboCore] 订阅结果已加密缓存: {}", path);
  } else {
    LOG_WARN(kLog, "[NimboCore] 订阅缓存写入失败: {}", written.error());
  }
}

std::optional<std::vector<StandardNode>> load_subscription_cache(std::string_view data_dir,
                                                                 const OwnerFingerprints& owner) {
  const Result<Json, StoreError> envelope = load_encrypted_json(cache_path(data_dir));
  if (!envelope) return std::nullopt;
  const auto nodes_json = as_text(member(member(*envelope, "payload"), "nodes_json"));
  if (!nodes_json) return std::nullopt;

  const std::vector<std::string> stored = stored_owner(*envelope);
  if (std::ranges::none_of(stored, [&](const std::string& one) { return owner.contains(one); })) {
    LOG_WARN(kLog,
             "[NimboCore] 订阅缓存属主指纹不匹配（缓存={} 当前={}），按无缓存处理（防跨账号泄漏）",
             debug_form(stored), debug_form(owner));
    return std::nullopt;
  }
  auto nodes = parse_node_list_json(*nodes_json);
  if (!nodes) return std::nullopt;
  return *std::move(nodes);
}

}  // namespace nimbo
