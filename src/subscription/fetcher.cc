#include "subscription/fetcher.h"

#include "base/clock.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "node/node_json.h"
#include "subscription/caps.h"
#include "subscription/parser.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_subscription::fetcher"};
constexpr LogTarget kResilienceLog{"proxy_resilience::subscription"};

using Kind = SubscriptionError::Kind;
using Download = Result<HttpResponse, SubscriptionError>;

Download download(const HttpRequest& request, Instant deadline, std::stop_token stop) {
  HttpResult response = http_fetch(request, stop);
  if (response && response->is_success()) return *std::move(response);
  if (response) {
    return fail(SubscriptionError{Kind::Network, fmt::format("HTTP {}", response->status)});
  }
  const HttpError& error = response.error();
  if (error.kind == HttpErrorKind::TooLarge) return fail(over_size_cap());
  if (error.kind == HttpErrorKind::HeadTooLarge) return fail(over_head_cap());
  // libcurl counts in whole milliseconds, and may give up a little early.
  const bool is_late = error.kind == HttpErrorKind::Timeout && Clock::now() + 50ms >= deadline;
  return fail(
      SubscriptionError{is_late ? Kind::Timeout : Kind::Network, error.text, error.broke_off()});
}

Download download_with_fallback(HttpRequest request, std::stop_token stop) {
  const Instant deadline = Clock::now() + request.timeout;
  if (!request.proxy.empty()) {
    HttpRequest proxied = request;
    // A proxy that never connects must leave time for the direct attempt.
    if (proxied.connect_timeout == 0ms) proxied.connect_timeout = request.timeout / 2;
    Download response = download(proxied, deadline, stop);
    if (response || response.error().kind != Kind::Network || stop.stop_requested()) {
      return response;
    }
    LOG_WARN(kLog, "[Subscription] 经代理拉取失败，改为直连 url={} error={}",
             redact_url_path(request.url), response.error());
    request.proxy.clear();
    request.timeout =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
  }
  return download(request, deadline, stop);
}

}  // namespace

Result<SubscriptionFetchResult, SubscriptionError> SubscriptionFetcher::fetch(
    const SubscriptionRequest& request, std::stop_token stop) {
  const HttpResponse response =
      TRY(download_with_fallback(subscription_http_request(request), stop));
  if (is_html_page(response.body)) {
    return fail(SubscriptionError{Kind::InvalidFormat, "CDN 伪 200: 返回 HTML 错误页面"});
  }
  auto nodes = TRY(SubscriptionParser::parse(response.body));
  LOG_DEBUG(kLog, "[Subscription] 拉取完成 url={} bytes={} nodes={}", redact_url_path(request.url),
            response.body.size(), nodes.size());
  return SubscriptionFetchResult{std::move(nodes), read_subscription_headers(response.headers)};
}

HttpRequest subscription_http_request(const SubscriptionRequest& request) {
  HttpRequest http{.url = std::string(trim(request.url)),
                   .headers = request.headers,
                   .proxy = request.proxy,
                   .timeout = request.timeout,
                   .connect_timeout = request.connect_timeout,
                   .accept_compressed = true,
                   .max_body_bytes = kMaxSubscriptionBytes};
  // A source's own User-Agent, among its headers, replaces the general one.
  if (!request.user_agent.empty() && !find_header(http.headers, "User-Agent")) {
    http.headers.insert(http.headers.begin(), {"User-Agent", request.user_agent});
  }
  return http;
}

bool is_html_page(std::string_view body) {
  body = trim_start(body);
  return body.starts_with("<!DOCTYPE") || body.starts_with("<html");
}

TextResult<void> validate_result(const SubscriptionFetchResult& result) {
  if (!result.nodes.empty()) return {};
  LOG_WARN(kResilienceLog, "[ResilientSub] validate_result: 拉取成功但节点数=0 nodes_json_len={}",
           nodes_to_json(result.nodes).size());
  return fail("订阅内容未解析出任何节点");
}

}  // namespace nimbo
