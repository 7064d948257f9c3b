#include "core/health/reachability.h"

#include "log/log.h"
#include "net/http.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::probe_health"};

}  // namespace

std::optional<bool> probe_via_mixed_proxy(std::string_view url, uint16_t mixed_port,
                                          Millis timeout) {
  // Not `local_proxy_url`, which leaves out port 0: that would be a direct request.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  const HttpResult answer =
      http_fetch({.url = std::string(url), .proxy = proxy, .timeout = timeout, .max_redirects = 0});
  const int status = answer ? answer->status : answer.error().status;  // The body does not count.
  if (status == 0) {
    LOG_WARN(kLog, "[probe_health] 探测失败 probe_url={} proxy_url={} err={}", url, proxy,
             answer.error().text);
    if (answer.error().kind == HttpErrorKind::InvalidRequest) return std::nullopt;
    return false;
  }
  const bool success = status >= 200 && status <= 399;
  LOG_INFO(kLog,
           "[probe_health] 通过 mixed proxy 探测代理可达性 status={} success={} probe_url={} "
           "proxy_url={}",
           status, success, url, proxy);
  return success;
}

std::optional<bool> probe_proxy_health(uint16_t mixed_port) {
  LOG_INFO(kLog, "[FFI] probe_proxy_health 入口: mixed_port={}", mixed_port);
  const std::optional<bool> result = probe_via_mixed_proxy(kHealthCheckUrl, mixed_port, 5s);
  LOG_INFO(kLog, "[FFI] probe_proxy_health 完成: result={}", debug_form(result));
  return result;
}

}  // namespace nimbo
