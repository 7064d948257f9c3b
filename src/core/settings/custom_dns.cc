#include "core/settings/custom_dns.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/text.h"

namespace nimbo {
namespace {

using enum DnsAddrCheck::Outcome;

constexpr std::string_view kSchemes[] = {"udp", "tcp", "tls", "https", "quic"};

bool is_ipv6_address(std::string_view text) {
  const std::optional<IpAddress> address = parse_ip_address(text);
  return address && address->is_v6;
}

bool is_host_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

DnsAddrCheck check_port(std::string_view port) {
  if (port.empty() || parse_integer<uint16_t>(port).value_or(0) != 0) return {Valid};
  return {BadPort, std::string(port)};
}

DnsAddrCheck check_after_opening_bracket(std::string_view text) {
  const std::optional<TextPair> halves = split_once(text, "]");
  if (!halves) return {Ipv6NoBracket};
  const auto [address, rest] = *halves;
  if (!is_ipv6_address(address)) return {BadIpv6, std::string(address)};
  if (rest.empty()) return {Valid};
  if (const auto port = strip_prefix(rest, ":")) return check_port(*port);
  return {Ipv6Format};
}

DnsAddrCheck check_authority(std::string_view authority) {
  if (const auto rest = strip_prefix(authority, "[")) return check_after_opening_bracket(*rest);
  const auto [host, port] = split_once(authority, ":").value_or(TextPair{authority, ""});
  if (port.contains(':')) return {Ipv6NeedBracket};
  if (host.empty()) return {NoHost};
  if (!std::ranges::all_of(host, is_host_character)) return {HostBadChar, std::string(host)};
  return check_port(port);
}

}  // namespace

std::string format_custom_dns(std::string_view host, std::string_view scheme,
                              std::optional<uint16_t> port) {
  host = trim(host);
  if (scheme == "https") return fmt::format("https://{}/dns-query", host);
  const std::string authority = port ? fmt::format("{}:{}", host, *port) : std::string(host);
  if (scheme != "tls" && scheme != "quic" && scheme != "tcp") return authority;
  return fmt::format("{}://{}", scheme, authority);
}

bool needs_ipv6_brackets(std::string_view host, std::string_view scheme,
                         std::optional<uint16_t> port) {
  return port && scheme != "https" && is_ipv6_address(trim(host));
}

DnsAddrCheck parse_custom_dns(std::string_view text) {
  text = trim(text);
  if (text.empty()) return {AddrEmpty};
  if (text.contains(',') || split_whitespace(text).size() > 1) return {AddrHasSpace};

  const std::optional<TextPair> halves = split_once(text, "://");
  if (!halves) return is_ipv6_address(text) ? DnsAddrCheck{Valid} : check_authority(text);

  const std::string scheme = to_ascii_lower(halves->first);
  if (std::ranges::find(kSchemes, scheme) == std::end(kSchemes)) return {BadScheme, scheme};
  return check_authority(halves->second.substr(0, halves->second.find_first_of("/?#")));
}

}  // namespace nimbo
