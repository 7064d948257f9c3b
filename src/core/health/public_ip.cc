#include "core/health/public_ip.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "net/http.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::public_ip"};

PublicIpInfo parse_ip_json(std::string_view body, std::string_view ip, std::string_view code) {
  const Json answer = parse_json(body, kSmallAnswerLimits).value_or(Json());
  return {.ip = text_at(answer, ip),
          .country_code = text_at(answer, code),
          .country = text_at(answer, "country")};
}

PublicIpInfo parse_ip_geo_json(std::string_view body) {
  return parse_ip_json(body, "query", "countryCode");
}

PublicIpInfo parse_ip_echo_json(std::string_view body) {
  return parse_ip_json(body, "ip", "country_iso");
}

PublicIpInfo parse_ip_trace(std::string_view body) {
  PublicIpInfo info;
  for (const std::string_view line : split_lines(body)) {
    if (const auto ip = strip_prefix(line, "ip=")) info.ip = trim(*ip);
    if (const auto code = strip_prefix(line, "loc=")) info.country_code = trim(*code);
  }
  return info;
}

PublicIpInfo parse_ip_plain(std::string_view body) { return {.ip = std::string(trim(body))}; }

struct IpProvider {
  std::string_view label;
  std::string_view url;
  PublicIpInfo (*parse)(std::string_view body);  ///< Leaves it to the caller to judge `ip`.
};

constexpr IpProvider kProviders[] = {
    {"ip-api", kIpApiUrl, parse_ip_geo_json},
    {"ifconfig.co", kIfconfigUrl, parse_ip_echo_json},
    {"cloudflare", kCloudflareTraceUrl, parse_ip_trace},
    {"ipify", kIpifyUrl, parse_ip_plain},
    {"icanhazip", kIcanhazipUrl, parse_ip_plain},
};

TextResult<PublicIpInfo> query_ip_provider(const IpProvider& provider, uint16_t port,
                                           const std::string& user_agent) {
  LOG_INFO(kLog, "[public_ip] 请求 {} ua={} mixed_port={}", provider.url, user_agent, port);
  const HttpResult answer = http_fetch({.url = std::string(provider.url),
                                        .headers = {{"User-Agent", user_agent}},
                                        .proxy = local_proxy_url(port),
                                        .timeout = 6s,
                                        .max_body_bytes = kSmallAnswerLimits.max_bytes});
  if (!answer) return fail((answer.error().status ? "body: " : "send: ") + answer.error().text);
  if (!answer->is_success()) {
    LOG_INFO(kLog, "[public_ip] provider HTTP 失败,链上 fallback 下一个 provider={} status={}",
             provider.label, answer->status);
    return fail(fmt::format("HTTP {}", answer->status));
  }

  const std::string body = to_utf8_lossy(answer->body);
  const PublicIpInfo info = provider.parse(body);
  if (!parse_ip_address(info.ip)) {
    const std::string failure = fmt::format("parse failed (body len={})", body.size());
    LOG_WARN(kLog, "[public_ip] {} 解析失败: {} body_len={}", provider.url, failure, body.size());
    return fail(failure);
  }
  LOG_INFO(kLog, "[public_ip] {} → ip={} country={} isp={}", provider.url, info.ip,
           info.country_code, info.country);
  return info;
}

/// Directly when `port` is 0.
std::optional<PublicIpInfo> query_public_ip(uint16_t port, const std::string& user_agent) {
  const std::string_view via = port != 0 ? "proxy" : "direct";
  const std::string_view road = port != 0 ? "经代理" : "直连";
  for (const IpProvider& provider : kProviders) {
    LOG_DEBUG(kLog, "[IP] 尝试 IP 探测 provider provider={} url={} via={}", provider.label,
              provider.url, via);
    LOG_INFO(kLog, "[IP] {} {}查询 ua={}", provider.label, road, user_agent);
    const Instant began = Clock::now();
    TextResult<PublicIpInfo> info = query_ip_provider(provider, port, user_agent);
    if (!info) {
      LOG_INFO(kLog, "[IP] {} {}失败: {}", provider.label, road, info.error());
      continue;
    }
    LOG_INFO(kLog, "[IP] {}成功 via {} ip={}", road, provider.label, info->ip);
    LOG_INFO(kLog, "[IP] 公网 IP 探测完成 winner={} latency_ms={} ip={} via={}", provider.label,
             elapsed_ms(began), info->ip, via);
    info->source = provider.label;
    info->via_proxy = port != 0;
    return *std::move(info);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PublicIpInfo> fetch_current_public_ip(const std::string& user_agent,
                                                    uint16_t mixed_port, bool prefer_proxy) {
  LOG_INFO(kLog, "▶ 查询公网 IP method=fetch_current_public_ip mixed_port={} prefer_proxy={}",
           mixed_port, prefer_proxy);
  std::optional<PublicIpInfo> info;
  if (prefer_proxy && mixed_port != 0) info = query_public_ip(mixed_port, user_agent);
  if (!info) info = query_public_ip(0, user_agent);
  if (info) {
    LOG_INFO(kLog, "✓ 公网 IP 查询成功 ip={} country={} via_proxy={} source={}", info->ip,
             info->country_code, info->via_proxy, info->source);
  } else {
    LOG_WARN(kLog, "❌ 所有 provider 失败 method=fetch_current_public_ip");
  }
  return info;
}

}  // namespace nimbo
