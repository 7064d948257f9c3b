#include "resilience/config_fetcher.h"

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/http.h"
#include "resilience/doh_txt.h"
#include "resilience/settings_limits.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_resilience::config"};
constexpr LogTarget kClientLog{"proxy_resilience::client"};

using ProxyUrl = std::optional<std::string>;

bool begins_like_json(std::string_view text) {
  text = trim_start(text);
  return text.starts_with('{') || text.starts_with('[');
}

bool begins_like_html(std::string_view text) {
  text = trim_start(text);
  return text.starts_with("<!DOCTYPE") || text.starts_with("<html") || text.starts_with("<HTML");
}

/// Any status is an answer, but a 200 with a web page is a CDN's error in disguise.
TextResult<HttpResponse> simple_get(const std::string& url, Seconds timeout,
                                    const ProxyUrl& pre_proxy) {
  const std::string shown = redact_url(url);
  LOG_INFO(kClientLog, "[Resilient] simple_get 开始: url={} timeout={}s pre_proxy={}", shown,
           timeout.count(), redact_url(pre_proxy.value_or("none")));
  // An https address may not redirect to plain http, which anyone on the path could rewrite.
  HttpRequest request{.url = url,
                      .timeout = timeout,
                      .connect_timeout = 5s,
                      .https_only = url.starts_with("https://"),
                      .max_body_bytes = kMaxSettingsBytes};
  if (pre_proxy && is_usable_proxy(*pre_proxy)) {
    request.proxy = *pre_proxy;
  } else if (pre_proxy) {
    LOG_WARN(kClientLog, "[Resilient] simple_get 前置代理 URL 无效，回退直连: {}",
             redact_url(*pre_proxy));
  }

  HttpResult answer = http_fetch(request);
  if (!answer) {
    const std::string_view stage = answer.error().status == 0 ? "请求失败" : "读取响应失败";
    LOG_INFO(kClientLog, "[Resilient] simple_get {} url={} err={}", stage, shown,
             answer.error().text);
    return fail(fmt::format("{}: {}", stage, answer.error().text));
  }
  answer->body = to_utf8_lossy(strip_bom(answer->body));
  if (answer->status == 200 && begins_like_html(answer->body)) {
    LOG_WARN(kClientLog, "[Resilient] simple_get 检测到 CDN 伪 200 url={} body_len={}", shown,
             answer->body.size());
    return fail("CDN 伪 200: 返回 HTML 错误页面");
  }
  LOG_INFO(kClientLog, "[Resilient] simple_get 完成: url={} status={} body_len={}", shown,
           answer->status, answer->body.size());
  return *std::move(answer);
}

TextResult<std::string> try_fetch_url(const std::string& url, const ProxyUrl& pre_proxy) {
  const HttpResponse answer = TRY(simple_get(url, 8s, pre_proxy));
  if (answer.status != 200) {
    LOG_WARN(kLog, "[ConfigFetcher] try_fetch_url 状态非 200 url={} status={}", redact_url(url),
             answer.status);
    return fail(fmt::format("HTTP {}", answer.status));
  }
  if (is_blank(answer.body)) {
    LOG_WARN(kLog, "[ConfigFetcher] try_fetch_url 响应为空 url={}", redact_url(url));
    return fail("响应内容为空");
  }
  LOG_INFO(kLog, "[ConfigFetcher] try_fetch_url 拉取成功 url={} bytes={}", redact_url(url),
           answer.body.size());

  std::string document = try_decrypt(answer.body);
  if (const JsonResult<Json> json = parse_settings_json(document); !json) {
    return fail(fmt::format(
        "内容非合法 JSON（可能是加密内容旧 key 不匹配 / 服务端返回非 JSON / 内容损坏）: {}",
        json.error()));
  }
  return document;
}

/// The addresses that the domain's TXT records name.
TextResult<std::vector<std::string>> resolve_txt_urls(const std::string& domain,
                                                      const ProxyUrl& pre_proxy) {
  std::vector<std::string> urls = TRY(query_txt_over_https(domain, pre_proxy));
  std::erase_if(urls, [](const std::string& text) { return !text.starts_with("http"); });
  return urls;
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

TextResult<RemoteConfigResult> fetch_via_dns_txt(const std::string& domain,
                                                 const ProxyUrl& pre_proxy) {
  const std::vector<std::string> urls = TRY(resolve_txt_urls(domain, pre_proxy));
  for (const std::string& url : urls) {
    LOG_INFO(kLog, "[ConfigFetcher] DNS TXT 解析到 URL: {}", redact_url(url));
    TextResult<std::string> document = try_fetch_url(url, pre_proxy);
    if (document) {
      LOG_INFO(kLog, "[ConfigFetcher] DNS TXT 子 URL 成功 url={} bytes={}", redact_url(url),
               document->size());
      return RemoteConfigResult{*std::move(document), "dns_txt", is_https(url)};
    }
    LOG_WARN(kLog, "[ConfigFetcher] DNS TXT 子 URL 拉取失败 url={} error={}", redact_url(url),
             document.error());
  }
  return fail("DNS TXT 未找到有效的配置 URL");
}

}  // namespace

TextResult<RemoteConfigResult> ConfigFetcher::fetch() const {
  const size_t count = oss_urls.size();
  LOG_INFO(kLog, "[ConfigFetcher] 启动多源拉取 oss_count={} dns_domain={} pre_proxy={}", count,
           dns_domain.empty() ? "(empty)" : dns_domain,
           debug_form(pre_proxy.transform(redact_url)));

  for (size_t position = 1; position <= count; ++position) {
    const std::string& url = oss_urls[position - 1];
    LOG_INFO(kLog, "[ConfigFetcher] 尝试 OSS URL [{}/{}]: {}", position, count, redact_url(url));
    TextResult<std::string> document = try_fetch_url(url, pre_proxy);
    if (document) {
      LOG_INFO(kLog, "[ConfigFetcher] OSS URL {}/{} 成功 url={} bytes={}", position, count,
               redact_url(url), document->size());
      return RemoteConfigResult{*std::move(document), fmt::format("oss_{}", position),
                                is_https(url)};
    }
    LOG_INFO(kLog, "[ConfigFetcher] OSS URL {}/{} 失败 url={} 原因={}", position, count,
             redact_url(url), document.error());
  }

  if (!dns_domain.empty()) {
    LOG_INFO(kLog, "[ConfigFetcher] 所有 OSS URL 失败，回退到 DNS TXT 查询 domain={}", dns_domain);
    TextResult<RemoteConfigResult> document = fetch_via_dns_txt(dns_domain, pre_proxy);
    if (document) {
      LOG_INFO(kLog, "[ConfigFetcher] DNS TXT 成功 source=dns_txt bytes={}",
               document->config_json.size());
      return document;
    }
    LOG_WARN(kLog, "[ConfigFetcher] DNS TXT 失败 domain={} error={}", dns_domain, document.error());
  }

  const std::string domain = dns_domain.empty() ? "未配置" : dns_domain;
  LOG_WARN(kLog, "[ConfigFetcher] 所有配置源均失败 oss_count={} dns_domain={}", count, domain);
  return fail(fmt::format("所有配置源均失败 (OSS: {} 个, DNS: {})", count, domain));
}

std::string try_decrypt(std::string_view body) {
  const std::string_view text = trim(body);
  if (begins_like_json(text)) {
    LOG_DEBUG(kLog, "[ConfigFetcher] try_decrypt 检测到明文 JSON，长度={}", text.size());
    return std::string(text);
  }
  if (auto decoded = base64_decode(text);
      decoded && is_utf8(*decoded) && begins_like_json(*decoded)) {
    LOG_INFO(kLog, "[ConfigFetcher] try_decrypt Base64 解码成功 in_len={} out_len={}", text.size(),
             decoded->size());
    return *std::move(decoded);
  }
  if (std::string deciphered = decrypt_content(text); begins_like_json(deciphered)) {
    LOG_INFO(kLog, "[ConfigFetcher] try_decrypt AES 解密成功 in_len={} out_len={}", text.size(),
             deciphered.size());
    return deciphered;
  }
  LOG_WARN(kLog,
           "[ConfigFetcher] try_decrypt 三种格式都无法识别 (非 JSON / 非 Base64-JSON / 非 AES) "
           "content_len={}",
           text.size());
  return std::string(text);
}

}  // namespace nimbo
