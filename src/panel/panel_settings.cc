#include "panel/panel_settings.h"

#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel"};

}  // namespace

void PanelSettings::set_middleware_config(std::string key, std::string path) {
  LOG_INFO(kLog, "[Panel] 注入中间件配置, key_len={}, path={}", key.size(), path);
  middleware_.set({std::move(key), std::move(path)});
}

Result<void> PanelSettings::set_sspanel_metron_config(std::string_view json) {
  LOG_INFO(kLog, "[Panel] set_sspanel_metron_config 入口 json_len={}b", json.size());
  auto config = parse_sspanel_metron_config(json);
  if (!config) {
    LOG_ERROR(kLog, "[Panel] SSPanel config 解析失败 json_len={}b err={}", json.size(),
              config.error());
    return fail(internal_error("config_parse_failed", config.error()));
  }
  sspanel_config_.set(*std::move(config));
  return {};
}

MiddlewareConfig PanelSettings::middleware() const { return middleware_.get(); }

std::optional<SSPanelMetronConfig> PanelSettings::sspanel_config() const {
  return sspanel_config_.get();
}

}  // namespace nimbo
