#include "core/settings/panel_identity.h"

#include <set>

#include "base/digest.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "log/log.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel_identity"};

bool remove_cache(std::string_view name, const std::string& path) {
  if (!path_exists(path)) return false;
  const IoResult<void> removed = remove_file(path);
  if (removed) {
    LOG_INFO(kLog, "[PanelIdentity] 已清除面板作用域缓存 {}", name);
  } else {
    LOG_WARN(kLog, "[PanelIdentity] 清除 {} 失败: {}", name, removed.error());
  }
  return removed.has_value();
}

}  // namespace

bool parse_config_source_kind(bool require_known_source, std::string_view source) {
  source = trim(source);
  return !require_known_source || source == "oss" || source == "cloudkit" || source == "cache";
}

std::string panel_fingerprint(std::string_view panel_type, std::span<const ApiUrl> urls) {
  std::set<std::string> addresses;
  for (const ApiUrl& entry : urls) {
    if (!entry.is_subscription) addresses.insert(to_ascii_lower(trim_end(trim(entry.url), "/")));
  }
  addresses.erase("");
  if (addresses.empty()) return "";
  return sha256_hex16(to_ascii_lower(trim(panel_type)) + '\0' + join(addresses, "\n"));
}

bool identity_changed(std::string_view stored, std::string_view current) {
  return !is_blank(stored) && !is_blank(current) && trim(stored) != trim(current);
}

unsigned clear_panel_scoped_caches(std::string_view data_dir, bool include_rates) {
  if (is_blank(data_dir)) return 0;
  const std::string dir = resolve_data_dir(trim(data_dir));
  unsigned removed = 0;
  for (const std::string_view name : {"group_data_cache.json", "group_selections.json"}) {
    removed += remove_cache(name, join_path(dir, name));
  }
  if (include_rates) removed += remove_cache("sub_rates", opaque_file_path(dir, "sub_rates"));
  return removed;
}

}  // namespace nimbo
