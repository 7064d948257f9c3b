#include "config/geo/geo_directory.h"

#include <optional>
#include <vector>

#include "base/child.h"
#include "base/files.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::geodata"};
constexpr LogTarget kRuleSetLog{"proxy_config::ruleset"};

constexpr Millis kMaxWriteAge = 60s;
constexpr Millis kMaxDownloadAge = 10min;  // A download is given up after three.

constexpr std::string_view kLegacyFiles[] = {
    "geoip-cn.srs", "geosite-cn.srs", "geosite-category-ads-all.srs",
    "country.mmdb", "Country.mmdb",
};

std::vector<std::string> entries_of(const std::string& dir) {
  return list_directory(dir).value_or(std::vector<std::string>());
}

/// What follows "{asset}." in an entry's name; empty when it does not begin that way.
std::string_view suffix_of(std::string_view entry, std::string_view asset) {
  return strip_prefix(strip_prefix(entry, asset).value_or(""), ".").value_or("");
}

/// The process behind "{pid}.downloading" or "downloading.{pid}".
std::optional<pid_t> downloader_of(std::string_view suffix) {
  auto digits = strip_suffix(suffix, ".downloading");
  if (!digits) digits = strip_prefix(suffix, "downloading.");
  const auto pid = parse_integer<pid_t>(digits.value_or(""));
  return pid > 0 ? pid : std::nullopt;
}

bool has_reached_age(const std::string& path, Millis age) {
  const auto info = file_info(path);
  return !info || info->age() >= age;
}

void remove_temporary(const std::string& dir, const std::string& entry) {
  if (const auto removed = remove_file(join_path(dir, entry))) {
    LOG_WARN(kLog, "[GeoData] 清掉中断遗留的写入临时文件 file={}", entry);
  } else {
    LOG_WARN(kLog, "[GeoData] 写入临时文件删除失败 file={} error={}", entry, removed.error());
  }
}

void remove_case_variants(const std::string& dir, std::string_view asset) {
  for (const std::string& entry : entries_of(dir)) {
    if (entry == asset || !equals_ignore_ascii_case(entry, asset)) continue;
    const std::string path = join_path(dir, entry);
    if (is_directory(path) && !read_link(path)) continue;
    if (const auto removed = remove_file(path)) {
      LOG_WARN(kLog, "[GeoData] 清掉大小写变体（引擎自行下载的遗留） file={} canonical={}", entry,
               asset);
    } else {
      LOG_WARN(kLog, "[GeoData] 大小写变体删除失败，引擎可能先选中它 file={} error={}", entry,
               removed.error());
    }
  }
}

}  // namespace

void remove_stale_temporaries(const std::string& dir, std::string_view asset) {
  for (const std::string& entry : entries_of(dir)) {
    const std::string_view suffix = suffix_of(entry, asset);
    const bool is_write = suffix.ends_with(".writing");
    if (!is_write && !downloader_of(suffix)) continue;
    if (has_reached_age(join_path(dir, entry), is_write ? kMaxWriteAge : kMaxDownloadAge)) {
      remove_temporary(dir, entry);
    }
  }
}

void cleanup_geo_dir_entries(const std::string& dir, std::string_view asset) {
  remove_stale_temporaries(dir, asset);
  remove_case_variants(dir, asset);
}

void remove_abandoned_downloads(const std::string& dir, std::string_view asset) {
  for (const std::string& entry : entries_of(dir)) {
    const std::optional<pid_t> pid = downloader_of(suffix_of(entry, asset));
    if (pid && !process_exists(*pid)) remove_temporary(dir, entry);
  }
}

TextResult<size_t> cleanup_legacy_srs(const std::string& dir) {
  if (const auto created = create_real_directory(dir); !created) {
    return fail(fmt::format("创建目录失败: {}", created.error()));
  }
  size_t count = 0;
  for (const std::string_view name : kLegacyFiles) {
    if (const auto removed = remove_file(join_path(dir, name))) {
      LOG_INFO(kRuleSetLog, "[RuleSetUpdater] 清理历史 .srs 残留: {}", name);
      ++count;
    } else if (!removed.error().is_missing()) {
      LOG_WARN(kRuleSetLog, "[RuleSetUpdater] 清理 .srs 残留失败（继续） name={} err={}", name,
               removed.error());
    }
  }
  if (count > 0) {
    LOG_INFO(kRuleSetLog,
             "[RuleSetUpdater] 完成: 清理了 {} 个 .srs 历史残留（single-mihomo 无需 .srs）", count);
  } else {
    LOG_DEBUG(kRuleSetLog, "[RuleSetUpdater] 目录已干净，无 .srs 残留需要清理");
  }
  return count;
}

}  // namespace nimbo
