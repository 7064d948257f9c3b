#include "panel/panel_client.h"

#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::provider"};

PanelError provider_default(std::string_view operation) {
  LOG_WARN(kLog, "[panel] 默认实现命中 → NotSupported (该面板未覆盖此方法) method={}", operation);
  return PanelError::not_supported(operation);
}

}  // namespace

PanelResult<std::vector<ServerRate>> PanelClient::fetch_server_rates(const Session&) const {
  return fail(provider_default("fetch_server_rates"));
}

}  // namespace nimbo
