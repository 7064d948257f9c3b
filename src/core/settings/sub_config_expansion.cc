#include "core/settings/sub_config_expansion.h"

#include <vector>

#include "base/json.h"
#include "base/parallel.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/settings/app_settings.h"
#include "core/settings/sub_config_readers.h"
#include "log/log.h"
#include "resilience/settings_limits.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::remote_source"};
constexpr LogTarget kSettingsLog{"proxy_ffi::nimbo_core::app_settings"};

/// Replaces all of `record` but its source.
template <typename Record>
void replace_content(Record& record, Record content) {
  content.source = std::move(record.source);
  record = std::move(content);
}

void adopt_sspanel(AppSettings& settings, const JsonResult<Json>& fetched) {
  auto sspanel = fetched ? read_sspanel_metron_settings(*fetched) : std::nullopt;
  if (!sspanel) {
    LOG_WARN(kLog, "[remote_source] ✗ sspanelMetronConfig 远程解析失败，保留 inline");
    return;
  }
  LOG_INFO(kLog, "[remote_source] ✓ sspanelMetronConfig 远程加载成功 shop={}",
           sspanel->shop.size());
  replace_content(*settings.sspanel_metron_config, *std::move(sspanel));
}

void adopt_quick_links(AppSettings& settings, const JsonResult<Json>& fetched) {
  if (!fetched) {
    LOG_WARN(kLog, "[remote_source] ✗ quickLinks 远程内容非合法 JSON,保留原 source");
    return;
  }
  QuickLinksConfig links = read_quick_links(*fetched);
  if (links.items.empty()) {
    LOG_WARN(kLog, "[remote_source] ✗ quickLinks 远程内容数组为空,保留原 source");
    return;
  }
  LOG_INFO(kLog, "[remote_source] ✓ quickLinks 远程加载成功 items={}", links.items.size());
  replace_content(settings.quick_links, std::move(links));
}

void adopt_update_info(AppSettings& settings, const JsonResult<Json>& fetched) {
  auto info = fetched ? read_update_info(*fetched) : std::nullopt;
  if (!info || info->latest_version.empty()) {
    LOG_WARN(kLog, "[remote_source] ✗ updateInfo 远程解析失败 / latestVersion 空,保留 inline");
    return;
  }
  LOG_INFO(kLog, "[remote_source] ✓ updateInfo 远程加载成功 latest_version={}",
           info->latest_version);
  replace_content(*settings.update_info, *std::move(info));
}

void adopt_campus_network(AppSettings& settings, const JsonResult<Json>& fetched) {
  auto campus = fetched ? read_campus_network(*fetched) : std::nullopt;
  if (!campus) {
    LOG_WARN(kLog, "[remote_source] ✗ campusNetwork 远程解析失败,保留原 source");
    return;
  }
  LOG_INFO(kLog, "[remote_source] ✓ campusNetwork 远程加载成功 mappings={}",
           campus->mappings.size());
  replace_content(*settings.campus_network, *std::move(campus));
}

struct Expansion {
  std::string_view key;
  std::string_view child_key;
  RemoteSource source;
  void (*adopt)(AppSettings&, const JsonResult<Json>&);
  std::optional<std::string> text;
};

template <typename Record>
RemoteSource source_of(const std::optional<Record>& record) {
  return record ? record->source : RemoteSource{};
}

std::string describe_subconfig_source(std::string_view name, const RemoteSource& source) {
  if (!source.usable()) return fmt::format("{}=inline", name);
  if (!is_blank(source.url)) return fmt::format("{}=URL({})", name, redact_url(source.url));
  if (!is_blank(source.dns)) return fmt::format("{}=DNS({})", name, source.dns);
  return fmt::format("{}=remote(empty)", name);
}

/// Copies the built-in content when the record's source was to bring some and did not.
template <typename Record, typename Content>
void fill_in(Record& record, const Record& built_in, Content Record::*content, std::string_view key,
             std::string_view content_name) {
  if (!record.source.usable() || !(record.*content).empty() || (built_in.*content).empty()) return;
  replace_content(record, built_in);
  LOG_INFO(kSettingsLog, "[AppSettings] ✓ {} 远程展开失败 → bundled inline 兜底 {}={}", key,
           content_name, (record.*content).size());
}

}  // namespace

void expand_remote_subconfigs(AppSettings& settings, const std::optional<std::string>& pre_proxy) {
  const RemoteSource sspanel = source_of(settings.sspanel_metron_config);
  const RemoteSource links = settings.quick_links.source;
  const RemoteSource update = source_of(settings.update_info);
  const RemoteSource campus = source_of(settings.campus_network);
  LOG_INFO(
      kLog, "[remote_source] 子配置 source 状态: {} / {} / {} / {}",
      describe_subconfig_source("sspanel", sspanel), describe_subconfig_source("quickLinks", links),
      describe_subconfig_source("campus", campus), describe_subconfig_source("updateInfo", update));

  std::vector<Expansion> expansions = {
      {"sspanelMetronConfig", "sspanel_metron", sspanel, adopt_sspanel},
      {"quickLinks", "quickLinks", links, adopt_quick_links},
      {"updateInfo", "updateInfo", update, adopt_update_info},
      {"campusNetwork", "campusNetwork", campus, adopt_campus_network},
  };
  std::erase_if(expansions, [](const Expansion& each) { return !each.source.usable(); });
  if (expansions.empty()) return;
  for_each_parallel(expansions.size(), expansions.size(), {}, [&](size_t index) {
    expansions[index].text = fetch_remote_source(expansions[index].source, pre_proxy);
  });

  for (const auto& [key, child_key, source, adopt, text] : expansions) {
    if (!text) continue;
    LOG_DEBUG(kLog,
              "[remote_source] {} 子配置展开 child_key={} source_url={} source_dns={} text_len={}",
              key, child_key, redact_url(source.url), source.dns, text->size());
    adopt(settings, parse_settings_json(*text));
  }
  // Anyone on the path can rewrite plain HTTP, and these name the package that root installs.
  if (settings.update_info && !update.url.empty() && !update.url.starts_with("https://") &&
      !settings.update_info->downloads.empty()) {
    LOG_WARN(kLog, "[remote_source] updateInfo 来自明文 HTTP，不提供下载地址 url={}",
             redact_url(update.url));
    settings.update_info->downloads.clear();
  }
}

void fill_subconfigs_from(const AppSettings& built_in, AppSettings& settings) {
  fill_in(settings.quick_links, built_in.quick_links, &QuickLinksConfig::items, "quickLinks",
          "items");
  if (settings.campus_network && built_in.campus_network) {
    fill_in(*settings.campus_network, *built_in.campus_network, &CampusNetwork::mappings,
            "campusNetwork", "mappings");
  }
  if (settings.update_info && built_in.update_info) {
    fill_in(*settings.update_info, *built_in.update_info, &UpdateInfo::downloads, "updateInfo",
            "downloads");
  }
}

}  // namespace nimbo
