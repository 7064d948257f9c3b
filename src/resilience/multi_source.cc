#include "resilience/multi_source.h"

#include <algorithm>

#include "base/debug_form.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "node/node_json.h"
#include "subscription/parser.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_resilience::subscription"};

size_t json_size(const SubscriptionFetchResult& result) {
  return nodes_to_json(result.nodes).size();
}

/// One address of a search. Its token may stand anywhere in its path, so only its host is logged.
class Source {
 public:
  Source(const MultiSourceRequest& search, const std::string& url, Instant deadline)
      : search_(search), url_(url), shown_(redact_url_path(url)), deadline_(deadline) {}

  /// Fails with the reason of the last channel tried.
  TextResult<MultiSourceOutcome> fetch() const {
    TextResult<SubscriptionFetchResult> result = fetch_directly();
    if (result) {
      LOG_INFO(kLog, "[ResilientSub] 直连成功 winner={} channel=direct nodes={} bytes={}", shown_,
               result->nodes.size(), json_size(*result));
      return MultiSourceOutcome{*std::move(result), url_, "direct"};
    }
    LOG_INFO(kLog, "[ResilientSub] 直连失败 url={} 原因={} (按 fallback 链试下一个)", shown_,
             result.error());
    if (!search_.proxy_port || Clock::now() >= deadline_) return fail(result.error());

    const uint16_t port = *search_.proxy_port;
    result = fetch_through_proxy(port);
    if (result) {
      LOG_INFO(kLog,
               "[ResilientSub] 代理通道成功 winner={} channel=proxy port={} nodes={} bytes={}",
               shown_, port, result->nodes.size(), json_size(*result));
      return MultiSourceOutcome{*std::move(result), url_, "proxy"};
    }
    LOG_INFO(kLog, "[ResilientSub] 代理通道失败 url={} port={} 原因={} (按 fallback 链试下一个)",
             shown_, port, result.error());
    return fail(result.error());
  }

 private:
  SubscriptionRequest request_through(std::string proxy) const {
    SubscriptionRequest request{url_, search_.user_agent, search_.headers, std::move(proxy)};
    // A little over, so that a request which the budget cuts short ends after the deadline.
    request.timeout = std::min(request.timeout, time_until(deadline_) + 10ms);
    return request;
  }

  TextResult<SubscriptionFetchResult> fetch_directly() const {
    LOG_DEBUG(kLog, "[ResilientSub] direct 通道开始拉取 url={} pre_proxy={}", shown_,
              redact_url(search_.pre_proxy.value_or("none")));
    const Instant start = Clock::now();
    auto result = SubscriptionFetcher::fetch(request_through(search_.pre_proxy.value_or("")));
    if (!result) {
      LOG_DEBUG(kLog,
                "[ResilientSub] direct 通道 SubscriptionFetcher 失败 url={} 耗时={}ms 原因={}",
                shown_, elapsed_ms(start), result.error());
      return fail(fmt::format("直连拉取失败: {}", result.error()));
    }
    LOG_INFO(
        kLog,
        "[ResilientSub] direct 通道 SubscriptionFetcher 返回 url={} 耗时={}ms nodes={} bytes={}",
        shown_, elapsed_ms(start), result->nodes.size(), json_size(*result));
    TRY(validate_result(*result));
    return *std::move(result);
  }

  TextResult<SubscriptionFetchResult> fetch_through_proxy(uint16_t port) const {
    const HttpResult answer =
        http_fetch(subscription_http_request(request_through(local_proxy_url(port))));
    const int status = answer ? answer->status : answer.error().status;
    if (status == 0) return fail("代理请求失败: " + answer.error().text);
    if (status / 100 != 2) return fail(fmt::format("HTTP {}", status));
    if (!answer) return fail("读取响应失败: " + answer.error().text);

    std::vector<StandardNode> nodes = TRY(parse_proxied(answer->body));
    SubscriptionFetchResult result{std::move(nodes), read_subscription_headers(answer->headers)};
    TRY(validate_result(result));
    return result;
  }

  TextResult<std::vector<StandardNode>> parse_proxied(std::string_view body) const {
    LOG_INFO(kLog, "[ResilientSub] proxy 通道下载完成 url={} bytes={}", shown_, body.size());
    if (is_html_page(body)) {
      LOG_WARN(kLog, "[ResilientSub] proxy 通道遇到 CDN 伪 200 url={} bytes={}", shown_,
               body.size());
      return fail("CDN 伪 200: 返回 HTML 错误页面");
    }
    if (is_blank(body)) {
      LOG_WARN(kLog, "[ResilientSub] proxy 通道返回空响应 url={}", shown_);
      return fail("订阅内容为空");
    }
    auto nodes = SubscriptionParser::parse(body);
    if (!nodes) {
      LOG_WARN(kLog, "[ResilientSub] proxy 通道节点解析失败 url={} bytes={} error={}", shown_,
               body.size(), nodes.error());
      return fail(fmt::format("节点解析失败: {}", nodes.error()));
    }
    LOG_INFO(kLog, "[ResilientSub] proxy 通道解析成功 url={} nodes={} bytes={}", shown_,
             nodes->size(), body.size());
    return *std::move(nodes);
  }

  const MultiSourceRequest& search_;
  const std::string& url_;
  const std::string shown_;
  const Instant deadline_;
};

}  // namespace

TextResult<MultiSourceOutcome> fetch_multi_source_with_timeout(const MultiSourceRequest& request,
                                                               Millis budget) {
  const size_t count = request.urls.size();
  if (count == 0) {
    LOG_WARN(kLog, "[ResilientSub] 调用时无订阅地址，直接报错");
    return fail("没有订阅地址");
  }
  LOG_INFO(
      kLog,
      "[ResilientSub] 开始多源拉取: url_count={} proxy_port={} pre_proxy={} ua={} extra_headers={}",
      count, debug_form(request.proxy_port), debug_form(request.pre_proxy.transform(redact_url)),
      request.user_agent, request.headers.size());

  const Instant deadline = Clock::now() + budget;
  std::string last_error;
  for (size_t position = 1; position <= count; ++position) {
    const std::string& url = request.urls[position - 1];
    LOG_INFO(kLog, "[ResilientSub] 探测 URL [{}/{}]: {}", position, count, redact_url_path(url));
    LOG_DEBUG(kLog,
              "[ResilientSub] 重试 attempt={} max_attempts={} url={} last_err={} backoff_ms=0",
              position, count, redact_url_path(url), last_error);
    TextResult<MultiSourceOutcome> outcome = Source(request, url, deadline).fetch();
    if (outcome) return outcome;
    if (Clock::now() >= deadline) {
      return fail(
          fmt::format("多源拉取超过总预算 {}s", std::chrono::ceil<Seconds>(budget).count()));
    }
    last_error = std::move(outcome).error();
  }
  LOG_WARN(kLog, "[ResilientSub] 所有订阅地址均失败 total={} last_error={}", count, last_error);
  return fail(fmt::format("所有订阅地址均失败 (共 {} 个): {}", count, last_error));
}

}  // namespace nimbo
