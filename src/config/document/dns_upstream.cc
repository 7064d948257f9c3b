#include "config/document/dns_upstream.h"

#include <algorithm>
#include <set>

#include "base/ip_address.h"
#include "base/text.h"
#include "config/text_list.h"
#include "log/log.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::generator"};

std::string_view server_of(std::string_view upstream) {
  return trim(upstream.substr(0, upstream.find('#')));
}

std::string through_policy(std::string_view upstream, std::string_view policy) {
  const std::string_view server = server_of(upstream);
  return server.empty() ? "" : fmt::format("{}#{}", bracket_bare_ipv6(server), policy);
}

std::string_view host_of(std::string_view server) {
  if (const auto parts = split_once(server, "://")) server = parts->second;
  server = server.substr(0, server.find('/'));
  if (const auto rest = strip_prefix(server, "[")) return rest->substr(0, rest->find(']'));
  const auto parts = split_once(server, ":");
  const bool has_port =
      parts && !parts->second.empty() && std::ranges::all_of(parts->second, is_ascii_digit);
  return has_port ? parts->first : server;
}

// Private, loopback or link-local.
bool is_local(const IpAddress& address) {
  const uint8_t first = address.bytes[0];
  const uint8_t second = address.bytes[1];
  if (address.is_v6) {
    return (first & 0xFE) == 0xFC || (first == 0xFE && (second & 0xC0) == 0x80) ||
           address == parse_ip_address("::1");
  }
  return first == 10 || first == 127 || (first == 172 && (second & 0xF0) == 16) ||
         (first == 192 && second == 168) || (first == 169 && second == 254);
}

}  // namespace

std::string bracket_bare_ipv6(std::string_view address) {
  const auto parts = split_once(address, "://");
  const std::string_view rest = parts ? parts->second : address;
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  const std::optional<IpAddress> parsed = parse_ip_address(host);
  if (!parsed || !parsed->is_v6) return std::string(address);
  const std::string_view scheme = address.substr(0, address.size() - rest.size());
  return fmt::format("{}[{}]{}", scheme, host, rest.substr(host.size()));
}

std::string dns_url_direct(std::string_view upstream) { return through_policy(upstream, "DIRECT"); }

std::string dns_url_with_group(std::string_view upstream) {
  const std::string_view group = trim(split_once(upstream, "#").value_or(TextPair()).second);
  return through_policy(upstream, group.empty() ? "RULES" : group);
}

bool is_domestic_dns(std::string_view upstream) {
  const std::string host = to_ascii_lower(host_of(server_of(upstream)));
  const std::optional<IpAddress> address = parse_ip_address(host);
  return is_listed(kDomesticResolvers, host) || (address && is_local(*address));
}

std::vector<std::string> bootstrap_dns_servers(std::span<const std::string> entries) {
  TextList kept;
  std::set<std::string_view> schemes;
  for (const std::string& entry : entries) {
    if (is_ip_literal(entry)) {
      kept.push_back(entry);
    } else {
      const auto parts = split_once(entry, "://");
      schemes.insert(parts ? parts->first : "hostname");
    }
  }
  if (const size_t dropped = entries.size() - kept.size()) {
    LOG_WARN(kLog, "default-nameserver 丢弃 {} 条非纯 IP（scheme: {}）—— 内核会因此拒绝整份配置",
             dropped, join(schemes, ","));
    if (kept.empty()) {
      LOG_WARN(kLog,
               "OSS bootstrap DNS 全部非纯 IP，已整段丢弃并回落内置 IP —— 后台 appBootstrapDns "
               "必须改成纯 IP dropped={}",
               dropped);
    }
  }
  if (kept.empty()) append_all(kept, kBootstrapResolvers);
  return kept;
}

}  // namespace nimbo
