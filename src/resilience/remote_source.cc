#include "resilience/remote_source.h"

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/http.h"
#include "resilience/doh_txt.h"
#include "resilience/remote_cache.h"
#include "resilience/settings_limits.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::remote_source"};

constexpr int kNoAnswer = 0;

/// The body, or the status of a refusal.
Result<std::string, int> http_fetch_text(const std::string& url, const std::string& proxy) {
  // An https address may not redirect to plain http: the text may name the package to install.
  const HttpResult answer = http_fetch({.url = url,
                                        .proxy = proxy,
                                        .timeout = 3s,
                                        .https_only = url.starts_with("https://"),
                                        .max_body_bytes = kMaxSettingsBytes});
  const int status = answer ? answer->status : answer.error().status;
  if (status == kNoAnswer) {
    LOG_INFO(kLog, "[remote_source] HTTP 请求失败 {}: {}", redact_url(url), answer.error().text);
    return fail(kNoAnswer);
  }
  if (status / 100 != 2) {
    LOG_INFO(kLog, "[remote_source] HTTP 非 200 {}: status={}", redact_url(url), status);
    return fail(status);
  }
  if (!answer) {
    LOG_INFO(kLog, "[remote_source] HTTP 读取响应失败 {}: {}", redact_url(url),
             answer.error().text);
    return fail(kNoAnswer);
  }
  return to_utf8_lossy(strip_bom(answer->body));
}

std::optional<std::string> download(const std::string& url,
                                    const std::optional<std::string>& pre_proxy) {
  const bool proxied = pre_proxy && is_usable_proxy(*pre_proxy);
  Result<std::string, int> body = http_fetch_text(url, proxied ? *pre_proxy : "");
  if (proxied && !body && (body.error() == kNoAnswer || body.error() / 100 == 5)) {
    LOG_INFO(kLog, "[remote_source] 经前置代理拉取失败,改直连重试 {}", redact_url(url));
    body = http_fetch_text(url, "");
  }
  if (!body) return std::nullopt;

  // A blank page or a captive portal's must not push the last good body out of the cache.
  if (!parse_settings_json(decrypt_content(trim(*body)))) {
    LOG_INFO(kLog, "[remote_source] HTTP 响应为空或非 JSON {} bytes={}", redact_url(url),
             body->size());
    return std::nullopt;
  }
  return *std::move(body);
}

std::optional<std::string> fetch_through_cache(const std::string& url,
                                               const std::optional<std::string>& pre_proxy) {
  const RemoteCache cache(url);
  const std::optional<RemoteCache::Body> cached = cache.body();
  if (cached && cached->age <= RemoteCache::kFreshFor) {
    LOG_DEBUG(kLog, "[remote_source] HTTP 命中本地缓存 {} (TTL={}s)", redact_url(url),
              RemoteCache::kFreshFor.count());
    return cached->text;
  }

  if (cache.failed_recently()) {
    if (!cached) {
      LOG_INFO(kLog, "[remote_source] HTTP 命中负向缓存 {} (短路,TTL={}s)", redact_url(url),
               RemoteCache::kFailureCountsFor.count());
      return std::nullopt;
    }
    LOG_INFO(kLog, "[remote_source] HTTP 命中负向缓存,回用过期正文 {} age={}s", redact_url(url),
             cached->age.count());
    return cached->text;
  }

  if (std::optional<std::string> body = download(url, pre_proxy)) {
    cache.store(*body);
    return body;
  }
  cache.record_failure();
  if (!cached) return std::nullopt;
  LOG_WARN(kLog, "[remote_source] HTTP 拉取失败,回用过期正文 {} age={}s", redact_url(url),
           cached->age.count());
  return cached->text;
}

std::optional<std::string> lookup_dns_txt(const std::string& domain,
                                          const std::optional<std::string>& pre_proxy) {
  const auto records = query_txt_over_https(domain, pre_proxy);
  if (!records) {
    LOG_WARN(kLog, "[remote_source] DNS TXT 查询失败 domain={} error={}", domain, records.error());
    return std::nullopt;
  }
  for (const std::string& record : *records) {
    if (!is_blank(record)) return to_utf8_lossy(record);
  }
  LOG_WARN(kLog, "[remote_source] DNS TXT 无非空记录 domain={}", domain);
  return std::nullopt;
}

std::optional<std::string> decipher(std::string_view text, const RemoteSource& source) {
  std::string plain = decrypt_content(text);
  if (is_blank(plain)) {
    LOG_WARN(kLog, "[remote_source] 解码后为空: url={} dns={}", redact_url(source.url), source.dns);
    return std::nullopt;
  }
  if (source.encrypted && plain == text) {
    LOG_WARN(kLog,
             "[remote_source] encrypted=true 但内容未解密成功，按原文 fallback: url={} dns={}",
             redact_url(source.url), source.dns);
  }
  return plain;
}

}  // namespace

std::optional<std::string> fetch_remote_source(const RemoteSource& source,
                                               const std::optional<std::string>& pre_proxy) {
  std::optional<std::string> text;
  if (!source.url.empty()) {
    text = fetch_through_cache(source.url, pre_proxy);
    if (!text) {
      LOG_INFO(kLog, "[remote_source] URL 拉取失败/为空，fallback DNS: {}", redact_url(source.url));
    }
  }
  if (!text && !source.dns.empty()) text = lookup_dns_txt(source.dns, pre_proxy);
  return text ? decipher(trim(*text), source) : std::nullopt;
}

}  // namespace nimbo
