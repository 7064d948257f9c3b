#include "core/subscriptions/source_fetcher.h"

#include <algorithm>

#include "base/parallel.h"
#include "base/redact.h"
#include "core/pre_proxy/core_http.h"
#include "core/settings/settings.h"
#include "log/log.h"
#include "subscription/fetcher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::extra_sub_merge"};

constexpr Millis kConnectLimit = 5s;
constexpr size_t kMaxParallelFetches = 8;

}  // namespace

SourceFetchResult SourceFetcher::fetch_single_source(const AddedSource& source) const {
  return fetch(source, source.use_proxy ? extra_fetch_proxy_url() : "");
}

std::vector<SourceFetchResult> SourceFetcher::fetch_user_sources_parallel(
    std::span<const AddedSource> sources) const {
  if (sources.empty()) return {};
  const auto via_proxy = std::ranges::count_if(sources, &AddedSource::use_proxy);
  const std::string proxy = via_proxy > 0 ? extra_fetch_proxy_url() : "";
  LOG_INFO(kLog, "[三方订阅] 并行拉取用户订阅 sources={} via_proxy={}", sources.size(), via_proxy);

  const Instant start = Clock::now();
  std::vector<SourceFetchResult> results(sources.size());
  for_each_parallel(sources.size(), kMaxParallelFetches, {}, [&](size_t index) {
    try {
      results[index] = fetch(sources[index], sources[index].use_proxy ? proxy : "");
    } catch (const std::exception& error) {
      results[index] = fail(SourceFetchError(fmt::format("拉取任务异常: {}", error.what())));
    }
  });
  LOG_INFO(kLog, "[三方订阅] 并行拉取结束 sources={} failed={} elapsed_ms={}", sources.size(),
           std::ranges::count(results, false, &SourceFetchResult::has_value), elapsed_ms(start));
  return results;
}

std::string SourceFetcher::extra_fetch_proxy_url() const {
  if (const uint16_t port = external_proxy_port_; port != 0) {
    LOG_INFO(kLog, "[三方订阅] 经壳注入的本机端口拉取 port={}", port);
    return local_proxy_url(port);
  }
  const std::optional<uint16_t> port = engine_port_ ? engine_port_() : std::nullopt;
  if (!port) {
    LOG_WARN(kLog, "[三方订阅] useProxyOnFetch 已开启但引擎未运行，本次直连");
    return "";
  }
  if (*port == 0) {
    LOG_WARN(kLog, "[三方订阅] useProxyOnFetch 已开启但混合端口为 0，本次直连");
    return "";
  }
  LOG_INFO(kLog, "[三方订阅] 经本机混合端口拉取 port={}", *port);
  return local_proxy_url(*port);
}

SourceFetchResult SourceFetcher::fetch(const AddedSource& source, const std::string& proxy) const {
  const Instant start = Clock::now();
  auto fetched = SubscriptionFetcher::fetch({.url = source.url,
                                             .user_agent = settings_.effective_user_agent(),
                                             .headers = source.headers,
                                             .proxy = proxy,
                                             .connect_timeout = kConnectLimit,
                                             .timeout = limit_});
  if (!fetched) {
    const SubscriptionError& error = fetched.error();
    const bool timed_out = error.kind == SubscriptionError::Kind::Timeout;
    SourceFetchError failure(timed_out ? "拉取超时" : error.to_string());
    if (error.broke_off) failure.broken_answer = broken_answer_error(timed_out);
    LOG_WARN(kLog, "[三方订阅] 单源拉取失败 url={} via_proxy={} elapsed_ms={} error={}",
             redact_url_path(source.url), !proxy.empty(), elapsed_ms(start), failure);
    return fail(std::move(failure));
  }
  LOG_INFO(kLog, "[三方订阅] 单源拉取完成 url={} via_proxy={} headers={} nodes={} elapsed_ms={}",
           redact_url_path(source.url), !proxy.empty(), source.headers.size(),
           fetched->nodes.size(), elapsed_ms(start));
  return std::move(fetched->nodes);
}

}  // namespace nimbo
