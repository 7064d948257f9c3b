#include "core/remote_rules/rule_fetcher.h"

#include "base/redact.h"
#include "config/rules/rule_source.h"
#include "core/pre_proxy/core_http.h"
#include "core/remote_rules/remote_rules_log.h"
#include "log/errors.h"

namespace nimbo {
namespace {

constexpr Millis kFreshFor = 6h;
constexpr Seconds kRefreshBudget = 45s;
/// With a body to fall back on, a start does not wait long for a newer one.
constexpr Seconds kForcedTimeout = 6s;

CoreError too_large() {
  return core_error_with_params("config_rule_too_large",
                                {std::to_string(kMaxRuleSourceBytes / kMiB)});
}

Result<std::string> body_of(HttpGetResult answer) {
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  return fail(core_error_with_params("net_http_status", {std::to_string(answer.status)}));
}

}  // namespace

Result<std::string> http_get_rule_text(const CoreHttp& http, const std::string& url,
                                       Seconds timeout) {
  Result<HttpGetResult> answer =
      http.simple_http_get(url, {.timeout = timeout, .max_body_bytes = kMaxRuleSourceBytes});
  if (!answer && answer.error().code == "net_body_too_large") return fail(too_large());
  HttpGetResult got = TRY(std::move(answer));
  return body_of(std::move(got));
}

Result<void> check_rule_limits(const ClassifiedSource& source) {
  if (source.over_limits) return fail(too_large());
  return {};
}

Result<std::string> fetch_rule_bytes(const CoreHttp& http, const std::string& url) {
  HttpGetResult answer = TRY(http.simple_http_get_bytes(url, {.timeout = kRuleFetchTimeout}));
  return body_of(std::move(answer));
}

bool has_cached_rules(const RemoteRuleCache& cache, const std::string& url) {
  const CachedDoc* cached = cache.find(url);
  return cached && classify_remote_source(cached->body, RuleAction::Proxy).rules_in_doc > 0;
}

std::optional<std::string> RuleFetcher::fetch_rule_source(const std::string& url,
                                                          RuleFetchOptions options) {
  const CachedDoc* cached = cache_.find(url);
  if (cached && !options.force && cached->age(now_ms_) < kFreshFor) {
    ++counters_.cache_hit;
    return cached->body;
  }
  Result<std::string> body = request(url, options);
  if (body) {
    ++counters_.fetched;
    return cache_.put(url, {now_unix_ms(), *std::move(body)}).body;
  }
  if (cached) {
    ++counters_.stale;
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 刷新失败，沿用过期缓存正文 url={} error={}",
             redact_url_path(url), body.error());
    return cached->body;
  }
  ++counters_.failed;
  LOG_WARN(kRemoteRulesLog,
           "[RemoteRules] 拉取失败且无缓存，本条远程规则本次不生效 url={} error={}",
           redact_url_path(url), body.error());
  return std::nullopt;
}

std::optional<Millis> RuleFetcher::cache_age(const std::string& url) const {
  const CachedDoc* cached = cache_.find(url);
  return cached ? std::optional(cached->age(now_ms_)) : std::nullopt;
}

Result<std::string> RuleFetcher::request(const std::string& url, RuleFetchOptions options) const {
  if (Clock::now() - start_ >= kRefreshBudget) {
    return fail(internal_error("net_timeout", "远程规则刷新预算耗尽"));
  }
  const Seconds timeout = options.force && cache_.find(url) ? kForcedTimeout : kRuleFetchTimeout;
  std::string body = TRY(http_get_rule_text(http_, url, timeout));

  const ClassifiedSource source = classify_remote_source(body, RuleAction::Proxy);
  TRY(check_rule_limits(source));
  if (options.require_template) {
    if (source.format != RemoteSourceFormat::ClashConfig) {
      return fail(internal_error("internal_protocol", "2xx 正文不是 Clash 模板"));
    }
  } else if (source.rules_in_doc == 0 && has_cached_rules(cache_, url)) {
    return fail_with("config_rule_no_rules");
  }
  return body;
}

}  // namespace nimbo
