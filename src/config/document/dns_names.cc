#include "config/document/dns_names.h"

#include <algorithm>
#include <cctype>

#include "base/ip_address.h"
#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr std::string_view kDnsSchemes[] = {"udp",  "tcp",  "tls",    "https",
                                            "quic", "dhcp", "system", "rcode"};
constexpr std::string_view kRcodes[] = {"success",    "format_error",    "server_failure",
                                        "name_error", "not_implemented", "refused"};
// What a URL's host may hold besides letters, digits and bytes above ASCII.
constexpr std::string_view kHostMarks = "-_.~!$&'()*+,;=:[]<>\"%";

bool is_host_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) || kHostMarks.find(c) != kHostMarks.npos;
}

// The authority as the engine's URL parser takes it: a host of URL bytes and digits for a port.
bool is_parsable_authority(std::string_view authority) {
  if (const auto user = authority.rfind('@'); user != authority.npos) {
    authority.remove_prefix(user + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t end = authority.find(']');
    if (end == authority.npos) return false;
    port = authority.substr(end + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (const size_t colon = authority.rfind(':'); colon != authority.npos) {
    port = authority.substr(colon);
    authority = authority.substr(0, colon);
    // An IPv6 host without brackets, or a second port.
    if (authority.contains(':')) return false;
  }
  if (port.starts_with(':')) port.remove_prefix(1);
  return std::ranges::all_of(authority, is_host_byte) &&
         std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// A leading dot stands for the names below the domain; no other label may be empty.
bool has_empty_label(std::string_view pattern) {
  const auto labels = split(pattern, '.');
  return pattern.empty() || std::any_of(labels.begin() + 1, labels.end(),
                                        [](std::string_view label) { return label.empty(); });
}

}  // namespace

std::optional<std::string> engine_domain_pattern(std::string_view entry, std::string_view where) {
  std::string pattern = to_ascii_lower(trim(entry));
  if (pattern.ends_with('.')) pattern.pop_back();
  // The engine reads "geosite:" and "rule-set:" anywhere in an entry, and no domain has a colon.
  if (has_empty_label(pattern) || pattern.find(':') != pattern.npos) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] {} 条目不是合法域名，mihomo 无法加载，已丢弃: '{}'",
             where, entry);
    return std::nullopt;
  }
  if (pattern != entry) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] {} 条目 '{}' 归一为 '{}'", where, entry, pattern);
  }
  return pattern;
}

std::optional<std::string_view> dns_server_fault(std::string_view server) {
  server = trim(server.substr(0, server.find('#')));  // What follows is the engine's policy.
  const auto parts = split_once(server, "://");
  const std::string scheme = parts ? to_ascii_lower(parts->first) : "udp";
  if (!is_listed(kDnsSchemes, scheme)) return "上游协议 mihomo 不支持";
  const std::string_view rest = parts ? parts->second : server;
  if (scheme == "rcode") {
    return is_listed(kRcodes, rest) ? std::nullopt : std::optional("rcode 取值 mihomo 不认识");
  }
  if (scheme == "dhcp" || scheme == "system") return std::nullopt;
  if (!parts && parse_ip_address(rest)) return std::nullopt;  // A bare IPv6 address gets brackets.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!is_parsable_authority(authority)) return "上游地址 mihomo 无法解析";
  return std::nullopt;
}

}  // namespace nimbo
