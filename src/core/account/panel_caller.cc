#include "core/account/panel_caller.h"

#include <algorithm>
#include <utility>

#include "base/redact.h"
#include "base/text.h"
#include "core/account/internal_url.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "log/log.h"
#include "panel/panel_settings.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel_client"};
constexpr LogTarget kEndpointLog{"proxy_ffi::nimbo_core::api_endpoints"};

constexpr size_t kMaxEndpointAttempts = 5;

using Proxy = std::optional<std::string>;
constexpr std::nullopt_t kDirect = std::nullopt;

std::string proxy_for_log(const Proxy& proxy) { return debug_form(proxy.transform(redact_url)); }

bool is_network_error(const CoreError& error) {
  return error_class(error.code) == ErrorClass::Network;
}

}  // namespace

/// The part of a call that goes to one endpoint, by the direct road, the pre-proxy or both.
class PanelCaller::EndpointCall {
 public:
  EndpointCall(const PanelCaller& caller, std::string_view url, std::string_view panel_type,
               const Attempt& attempt, std::stop_token stop)
      : caller_(caller),
        pre_proxy_(caller.pre_proxy_),
        url_(url),
        shown_url_(redact_url(url)),
        panel_type_(panel_type),
        attempt_(attempt),
        stop_(std::move(stop)) {}

  Result<void> run() const;

 private:
  Result<void> attempt_through(const Proxy& proxy) const;
  void restart_pre_proxy_if_needed(LogLevel level, std::string_view step) const;
  void log_fallback(const CoreError& error) const;

  Result<void> direct_only(bool forced) const;
  Result<void> proxy_first() const;
  Result<void> direct_after_proxy_failure(const CoreError& error) const;
  Result<void> direct_first() const;
  Result<void> proxy_after_direct_failure(const CoreError& error) const;

  const PanelCaller& caller_;
  PreProxy& pre_proxy_;
  const std::string_view url_;
  const std::string shown_url_;
  const std::string_view panel_type_;
  const Attempt& attempt_;
  const std::stop_token stop_;
};

Result<void> PanelCaller::EndpointCall::run() const {
  const bool forced = pre_proxy_.is_forced();
  const bool internal = is_internal_panel_url(url_, forced);
  if (internal || !pre_proxy_.is_enabled()) {
    LOG_DEBUG(kLog,
              "[NimboCore] run_with_resilience: 前置代理未启用或面板在内网，直接执行 "
              "(panel_url={}, internal={})",
              shown_url_, internal);
    return direct_only(forced);
  }
  restart_pre_proxy_if_needed(LogLevel::Info, "run_with_resilience");
  return forced ? proxy_first() : direct_first();
}

Result<void> PanelCaller::EndpointCall::attempt_through(const Proxy& proxy) const {
  const auto client = TRY(caller_.build_panel_client(url_, panel_type_, proxy, stop_));
  return attempt_(*client);
}

void PanelCaller::EndpointCall::restart_pre_proxy_if_needed(LogLevel level,
                                                            std::string_view step) const {
  if (!pre_proxy_.needs_restart()) return;
  LOG_AT(level, kLog, "[NimboCore] {}: 前置代理节点已切换，重启引擎...", step);
  if (const auto restarted = pre_proxy_.restart_engine(); !restarted) {
    LOG_WARN(kLog, "[NimboCore] {}: 前置代理重启失败: {}", step, restarted.error());
  }
}

void PanelCaller::EndpointCall::log_fallback(const CoreError& error) const {
  LOG_WARN(kLog, "[NimboCore] 面板请求降级到下一个端点 attempt=2 url={} err={}", shown_url_, error);
}

Result<void> PanelCaller::EndpointCall::direct_only(bool forced) const {
  restart_pre_proxy_if_needed(LogLevel::Warn, "make_client");
  LOG_DEBUG(kLog, "[NimboCore] make_client: panel_url={}, panel_type={}, proxy_url=None, forced={}",
            shown_url_, panel_type_, forced);
  return attempt_through(kDirect);
}

Result<void> PanelCaller::EndpointCall::proxy_first() const {
  const Proxy proxy = pre_proxy_.get_proxy_url_forced();
  LOG_INFO(kLog,
           "[NimboCore] run_with_resilience: 强制模式 (panel_url={}, proxy_url={}, integrated={}, "
           "degraded={})",
           shown_url_, proxy_for_log(proxy), pre_proxy_.is_integrated(), pre_proxy_.is_degraded());
  if (!proxy) {
    LOG_INFO(kLog, "[NimboCore] run_with_resilience: 前置代理暂不可用，静默直连 (panel_url={})",
             shown_url_);
    return attempt_through(kDirect);
  }

  const Result<void> result = attempt_through(proxy);
  if (result) {
    LOG_INFO(kLog, "[NimboCore] run_with_resilience: 强制模式代理请求成功");
    pre_proxy_.report_success();
  }
  if (result || stop_.stop_requested()) return result;

  const CoreError& error = result.error();
  if (is_panel_redirect(error)) {
    LOG_INFO(kLog,
             "[NimboCore] run_with_resilience: 强制模式代理请求被面板重定向(非代理故障): "
             "{}，尝试直连",
             error);
    return attempt_through(kDirect);
  }
  if (error_class(error.code) == ErrorClass::CdnBlocked) {
    LOG_INFO(kLog, "[NimboCore] run_with_resilience: CDN 拦截(非代理故障): {}，尝试直连绕过",
             error);
    return attempt_through(kDirect);
  }
  if (is_network_error(error)) return direct_after_proxy_failure(error);
  LOG_DEBUG(kLog, "[NimboCore] run_with_resilience: 强制模式代理业务错误(非网络): {}，直接返回",
            error);
  return result;
}

Result<void> PanelCaller::EndpointCall::direct_after_proxy_failure(const CoreError& error) const {
  LOG_WARN(kLog, "[NimboCore] run_with_resilience: 强制模式代理网络错误: {}，降级直连...", error);
  log_fallback(error);
  pre_proxy_.report_failure();

  LOG_INFO(kLog, "[NimboCore] run_with_resilience: 尝试直连 (panel_url={})", shown_url_);
  const Result<void> result = attempt_through(kDirect);
  if (result) {
    LOG_INFO(kLog,
             "[NimboCore] run_with_resilience: 强制模式直连成功 (不立刻降级，依赖 report_failure "
             "阈值)");
  } else {
    LOG_WARN(kLog, "[NimboCore] run_with_resilience: 强制模式直连也失败: {}", result.error());
  }
  return result;
}

Result<void> PanelCaller::EndpointCall::direct_first() const {
  LOG_INFO(kLog, "[NimboCore] run_with_resilience: 非强制模式，直连优先 (panel_url={})",
           shown_url_);
  const Result<void> result = attempt_through(kDirect);
  if (result) LOG_DEBUG(kLog, "[NimboCore] run_with_resilience: 非强制模式直连成功");
  if (result || stop_.stop_requested()) return result;

  if (is_network_error(result.error())) return proxy_after_direct_failure(result.error());
  LOG_DEBUG(kLog, "[NimboCore] run_with_resilience: 非强制模式直连业务错误(非网络): {}，直接返回",
            result.error());
  return result;
}

Result<void> PanelCaller::EndpointCall::proxy_after_direct_failure(const CoreError& error) const {
  LOG_WARN(kLog, "[NimboCore] run_with_resilience: 非强制模式直连网络错误: {}，尝试前置代理...",
           error);
  log_fallback(error);
  const Proxy proxy = pre_proxy_.get_proxy_url();
  if (!proxy) {
    LOG_WARN(kLog, "[NimboCore] run_with_resilience: 前置代理不可用 (未启动/已降级)，返回直连错误");
    return fail(error);
  }

  LOG_INFO(kLog, "[NimboCore] run_with_resilience: 尝试前置代理 (proxy_url={})",
           redact_url(*proxy));
  const Result<void> result = attempt_through(proxy);
  if (result) {
    LOG_INFO(kLog, "[NimboCore] run_with_resilience: 非强制模式前置代理请求成功");
    pre_proxy_.report_success();
  }
  if (result || stop_.stop_requested()) return result;

  if (is_network_error(result.error()) && !is_panel_redirect(result.error())) {
    LOG_WARN(kLog, "[NimboCore] run_with_resilience: 非强制模式前置代理网络错误: {}",
             result.error());
    pre_proxy_.report_failure();
  } else {
    LOG_WARN(kLog, "[NimboCore] run_with_resilience: 非强制模式前置代理业务错误(非网络): {}",
             result.error());
  }
  return result;
}

bool is_panel_redirect(const CoreError& error) {
  if (error.code == "net_redirect_loop") return true;
  if (error.code != "net_http_status" || error.params.empty()) return false;
  return parse_integer<uint16_t>(error.params.front()).value_or(0) / 100 == 3;
}

PanelCaller::PanelCaller(Settings& settings, const PanelSettings& panel_settings,
                         PreProxy& pre_proxy, PanelTimeLimits limits)
    : settings_(settings),
      panel_settings_(panel_settings),
      pre_proxy_(pre_proxy),
      limits_(limits) {}

Result<std::unique_ptr<PanelClient>> PanelCaller::build_panel_client(
    std::string_view panel_url, std::string_view panel_type, std::optional<std::string> proxy,
    std::stop_token stop) const {
  const auto type = parse_panel_type(panel_type);
  if (!type) {
    return fail(core_error_with_params("config_panel_type_unknown", {std::string(panel_type)}));
  }
  PanelClientOptions options{.base_url = std::string(trim_end(panel_url, "/")),
                             .proxy = std::move(proxy),
                             .user_agent = settings_.effective_user_agent(),
                             .middleware = panel_settings_.middleware(),
                             .sspanel_config = panel_settings_.sspanel_config(),
                             .limits = limits_,
                             .stop = std::move(stop)};
  LOG_INFO(kLog, "[PanelClient] 构建 panel_type={} url={} proxy={} ua={}", panel_type,
           redact_url(options.base_url), proxy_for_log(options.proxy), options.user_agent);
  return make_panel_client(*type, std::move(options));
}

Result<void> PanelCaller::run_with_resilience(const std::string& panel_url,
                                              std::string_view panel_type, const Attempt& attempt,
                                              std::stop_token stop) const {
  ApiEndpoints& endpoints = settings_.api_endpoints();
  const std::string first_url = endpoints.effective_panel_url(panel_url);
  const size_t budget = std::clamp<size_t>(endpoints.size(), 1, kMaxEndpointAttempts);

  std::string url = first_url;
  Result<void> result;
  for (size_t rotations = 0; rotations < budget; ++rotations) {
    result = EndpointCall(*this, url, panel_type, attempt, stop).run();
    if (result && rotations > 0) {
      LOG_INFO(kEndpointLog, "[ApiEndpoint] 第 {} 次轮换后成功: {}", rotations, redact_url(url));
      endpoints.remember_api_endpoint(url);
    }
    if (result || stop.stop_requested()) return result;

    const ErrorClass failure = error_class(result.error().code);
    if (failure != ErrorClass::Network && failure != ErrorClass::CdnBlocked) return result;
    if (failure == ErrorClass::CdnBlocked) endpoints.mark_endpoint_failed(url, Clock::now());

    const auto next = endpoints.next_api_endpoint(url);
    if (!next) break;
    LOG_INFO(kEndpointLog, "[ApiEndpoint] {} 失败({})，换到 {}", redact_url(url), failure,
             redact_url(*next));
    url = *next;
  }
  endpoints.remember_api_endpoint(first_url);
  return result;
}

Result<void> PanelCaller::run_with_resilience_session(const Session& session,
                                                      const Attempt& attempt,
                                                      std::stop_token stop) const {
  const std::string_view panel_type = panel_type_to_string(session.panel_type);
  LOG_DEBUG(kLog, "[NimboCore] run_with_resilience_session: panel_url={}, panel_type={}",
            redact_url(session.panel_url), panel_type);
  return run_with_resilience(session.panel_url, panel_type, attempt, std::move(stop));
}

}  // namespace nimbo
