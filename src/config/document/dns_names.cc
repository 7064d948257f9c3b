#include "config/document/dns_names.h"

#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr std::string_view kDnsSchemes[] = {"udp",  "tcp",  "tls",    "https",
                                            "quic", "dhcp", "system", "rcode"};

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
  if (has_empty_label(pattern)) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] {} 条目不是合法域名，mihomo 无法加载，已丢弃: '{}'",
             where, entry);
    return std::nullopt;
  }
  if (pattern != entry) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] {} 条目 '{}' 归一为 '{}'", where, entry, pattern);
  }
  return pattern;
}

bool has_known_dns_scheme(std::string_view server) {
  const auto parts = split_once(trim(server), "://");
  return !parts || is_listed(kDnsSchemes, to_ascii_lower(parts->first));
}

}  // namespace nimbo
