#include "core/pre_proxy/remote_config.h"

#include <algorithm>

#include "base/clock.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/pre_proxy/core_http.h"
#include "core/pre_proxy/pre_proxy.h"
#include "log/errors.h"
#include "log/log.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::resilience"};

/// Lists are typed by hand, often with a Chinese keyboard.
constexpr std::string_view kSeparatorsBesideComma[] = {"，", ";",  "；", "\n",
                                                       "\r", "\t", " ",  "\u3000"};

std::vector<std::string> split_oss_entry(std::string entry) {
  for (const std::string_view separator : kSeparatorsBesideComma) {
    entry = replace_all(entry, separator, ",");
  }
  std::vector<std::string> urls;
  for (const std::string_view piece : split(entry, ',')) {
    if (!is_blank(piece)) urls.emplace_back(trim(piece));
  }
  return urls;
}

Result<DecryptedConfigResult> read_fallback_answer(const std::string& url,
                                                   const HttpGetResult& answer) {
  if (answer.status != 200 || answer.body.empty()) {
    LOG_ERROR(kLog, "[fetch_remote_app_config_android] 兜底失败 url={} status={} body_empty={}",
              redact_url(url), answer.status, answer.body.empty());
    return fail(
        core_error_with_params("config_remote_fallback_http", {std::to_string(answer.status)}));
  }
  LOG_INFO(kLog, "[fetch_remote_app_config_android] ✅ 兜底成功 status={} body_len={}b",
           answer.status, answer.body.size());
  return DecryptedConfigResult{decrypt_content(answer.body), "fallback_http"};
}

}  // namespace

std::vector<std::string> flatten_oss_urls(std::span<const std::string> oss_entries,
                                          std::string_view operation) {
  std::vector<std::string> urls;
  for (const std::string& entry : oss_entries) {
    for (std::string& url : split_oss_entry(entry)) {
      if (std::ranges::find(urls, url) == urls.end()) urls.push_back(std::move(url));
    }
  }
  if (urls.size() != oss_entries.size()) {
    LOG_INFO(kLog, "[{}] OSS 源摊平: {} 项 → {} 个地址", operation, oss_entries.size(),
             urls.size());
  }
  return urls;
}

Result<RemoteConfigResult> fetch_remote_config(const PreProxy& pre_proxy,
                                               std::span<const std::string> oss_entries,
                                               const std::string& dns_domain) {
  std::vector<std::string> urls = flatten_oss_urls(oss_entries, "fetch_remote_config");
  LOG_INFO(kLog, "[FFI] fetch_remote_config 入口: oss_urls={} dns_domain={} decrypt_key_len=0b",
           urls.size(), dns_domain);
  const Instant start = Clock::now();
  TextResult<RemoteConfigResult> result =
      ConfigFetcher{std::move(urls), dns_domain, pre_proxy.get_pre_proxy_url()}.fetch();
  if (!result) {
    LOG_INFO(kLog, "[fetch_remote_config] 拉取失败 耗时={}ms err={}", elapsed_ms(start),
             result.error());
    return fail(internal_error("config_fetch_failed", result.error()));
  }
  LOG_INFO(kLog, "[fetch_remote_config] ✅ 完成 耗时={}ms", elapsed_ms(start));
  return *std::move(result);
}

Result<DecryptedConfigResult> fetch_remote_config_decrypted(
    const PreProxy& pre_proxy, std::span<const std::string> oss_entries,
    const std::string& dns_domain) {
  const RemoteConfigResult result = TRY(fetch_remote_config(pre_proxy, oss_entries, dns_domain));
  LOG_INFO(kLog, "[fetch_remote_config_decrypted] source={} config_json_len={}b", result.source,
           result.config_json.size());
  return DecryptedConfigResult{decrypt_content(result.config_json), result.source};
}

Result<DecryptedConfigResult> fetch_remote_app_config_android(
    const PreProxy& pre_proxy, const CoreHttp& http, std::span<const std::string> oss_entries) {
  Result<DecryptedConfigResult> primary = fetch_remote_config_decrypted(pre_proxy, oss_entries);
  if (primary) return primary;
  LOG_INFO(kLog, "[fetch_remote_app_config_android] 主通道失败 → 走 HTTP 兜底: {}",
           primary.error());

  const auto urls = flatten_oss_urls(oss_entries, "fetch_remote_app_config_android");
  if (urls.empty()) {
    LOG_ERROR(kLog, "[fetch_remote_app_config_android] 无可用 OSS URL");
    return fail_with("config_no_oss_url");
  }
  for (size_t position = 1;; ++position) {
    const std::string& url = urls[position - 1];
    LOG_INFO(kLog, "[fetch_remote_app_config_android] 兜底 HTTP GET [{}/{}]: {}", position,
             urls.size(), redact_url(url));
    const Result<HttpGetResult> answer = http.simple_http_get(url, {.timeout = 3s});
    if (answer) return read_fallback_answer(url, *answer);
    LOG_WARN(kLog, "[fetch_remote_app_config_android] 兜底源 {}/{} 失败", position, urls.size());
    if (position == urls.size()) return fail(answer.error());
  }
}

}  // namespace nimbo
