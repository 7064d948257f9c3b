#include "core/account/internal_url.h"

#include <algorithm>
#include <span>
#include <string>

#include "base/ip_address.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel_client"};

constexpr std::string_view kInternalDomains[] = {".localhost", ".local", ".lan", ".internal",
                                                 ".home.arpa"};

// More forgiving than `parse_url`: people leave out the scheme, and the brackets too.
std::string host_of(std::string_view url) {
  std::string_view host = trim(url);
  if (const auto halves = split_once(host, "://")) host = halves->second;
  host = host.substr(0, host.find_first_of("/?#"));
  host = host.substr(host.rfind('@') + 1);
  if (const auto bracketed = strip_prefix(host, "[")) {
    host = bracketed->substr(0, bracketed->find(']'));
  } else if (const auto halves = split_once(host, ":")) {
    const auto [name, port] = *halves;
    if (!port.empty() && std::ranges::all_of(port, is_ascii_digit)) host = name;
  }
  return to_ascii_lower(trim_end(host, "."));
}

bool is_internal_v4(uint8_t first, uint8_t second) {
  return first == 10 || first == 127 || (first == 172 && (second & 0xF0) == 16) ||
         (first == 192 && second == 168) || (first == 169 && second == 254);
}

bool is_internal_address(const IpAddress& address) {
  const auto& bytes = address.bytes;
  if (!address.is_v6) return is_internal_v4(bytes[0], bytes[1]);

  constexpr uint8_t kMappedV4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::ranges::equal(std::span(bytes).first<12>(), kMappedV4)) {
    return is_internal_v4(bytes[12], bytes[13]);
  }
  const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
  return link_local || unique_local || address == parse_ip_address("::1");
}

bool is_internal_host(std::string_view host) {
  if (const auto address = parse_ip_address(host)) return is_internal_address(*address);
  return host == "localhost" ||
         std::ranges::any_of(kInternalDomains, [&](auto domain) { return host.ends_with(domain); });
}

}  // namespace

bool is_internal_panel_url(std::string_view panel_url, bool forced) {
  const std::string host = host_of(panel_url);
  const bool internal = is_internal_host(host);
  if (internal && forced) {
    LOG_INFO(kLog, "[PanelClient] 面板是内网地址，forced 也绕过前置代理直连 host={}", host);
  }
  return internal;
}

}  // namespace nimbo
