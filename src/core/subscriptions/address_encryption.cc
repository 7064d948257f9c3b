// encrypt_subscription_urls_if_needed: the middleware accepts only encrypted paths on its hosts.

#include <algorithm>

#include "base/redact.h"
#include "base/text.h"
#include "core/settings/app_settings.h"
#include "core/subscriptions/candidates.h"
#include "log/errors.h"
#include "log/log.h"
#include "net/url.h"
#include "storage/path_cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::subscription"};

bool is_subscription_host(const ApiSettings& api, std::string_view host) {
  return std::ranges::any_of(api.subscription_urls, [&](const std::string& text) {
    const std::optional<Url> url = parse_url(text);
    return url && url->host == host;
  });
}

/// The path of the first API address under which `path` lies. It stays readable.
std::string_view api_path_prefix(std::span<const Url> api_urls, std::string_view path) {
  for (const Url& url : api_urls) {
    if (url.path != "/" && path.starts_with(url.path)) return url.path;
  }
  return {};
}

Result<std::string> encrypt_url(Url url, std::string_view prefix, const ApiSettings& api,
                                std::string_view iv) {
  const std::string_view rest = std::string_view(url.path).substr(prefix.size());
  // The subscription prefix goes in front even of a path that begins with it.
  std::string plain = fmt::format("{}{}{}", trim_end(api.subscription_prefix, "/"),
                                  rest.starts_with('/') ? "" : "/", rest);
  if (url.query && !url.query->empty()) plain += '?' + *url.query;

  const auto hidden = encrypt_path(plain, api.key, iv, api.path.empty() ? "/api/v1" : api.path);
  if (!hidden)
    return fail(internal_error("config_encrypt_failed", "路径加密失败: " + hidden.error()));
  url.path = std::string(prefix) + *hidden;
  if (!url.path.starts_with('/')) url.path.insert(0, "/");
  url.query.reset();
  return url.text();
}

}  // namespace

HttpHeaders encrypt_subscription_urls_if_needed(std::vector<std::string>& urls,
                                                const ApiSettings& api) {
  const size_t key_len = api.key.size();
  LOG_DEBUG(kLog,
            "▶ 订阅 URL 中间件路径加密 method=encrypt_subscription_urls_if_needed url_count={} "
            "key_len={}",
            urls.size(), key_len);
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    if (key_len != 0) {
      LOG_WARN(kLog,
               "[SubscriptionEncrypt] ⚠️ 中间件 key 长度 {} 非法（须 "
               "16/24/32），本次不加密",
               key_len);
    }
    LOG_DEBUG(kLog, "middleware_key 长度不足 → 跳过加密");
    return {};
  }
  std::vector<Url> api_urls;
  for (const ApiUrl& entry : api.urls) {
    if (std::optional<Url> url = parse_url(entry.url)) api_urls.push_back(*std::move(url));
  }
  if (api_urls.empty()) {
    LOG_DEBUG(kLog, "API host 集合为空 → 跳过加密");
    return {};
  }

  const std::string iv = random_iv_hex();
  size_t encrypted_count = 0;
  for (std::string& text : urls) {
    const std::optional<Url> url = parse_url(text);
    if (!url) continue;
    if (std::ranges::find(api_urls, url->host, &Url::host) == api_urls.end()) {
      if (is_subscription_host(api, url->host)) {
        LOG_DEBUG(kLog, "[SubscriptionEncrypt] {} 是纯订阅域名，不加密（中间件只在 API 域名上）",
                  url->host);
      }
    } else if (auto encrypted = encrypt_url(*url, api_path_prefix(api_urls, url->path), api, iv)) {
      text = *std::move(encrypted);
      ++encrypted_count;
    } else {
      LOG_WARN(kLog, "[SubscriptionEncrypt] URL 加密失败，保留原 URL: {} err={}",
               redact_url_path(text), encrypted.error());
    }
  }
  LOG_INFO(kLog,
           "✓ 订阅 URL 已加密注入 method=encrypt_subscription_urls_if_needed orig_count={0} "
           "encrypted_count={1} total={0} any_encrypted={2} key_len={3}",
           urls.size(), encrypted_count, encrypted_count > 0, key_len);
  if (encrypted_count == 0) return {};
  return {{"X-IV", iv}};
}

}  // namespace nimbo
