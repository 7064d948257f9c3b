#include "config/document/dns_direct_domains.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/document/dns_names.h"
#include "config/document/generator_log.h"
#include "config/text_list.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr size_t kMaxDomainBytes = 253;
constexpr size_t kMaxLabelBytes = 63;
constexpr std::string_view kNotInDomains = "*/\\:?#@%[]\"'";
constexpr std::string_view kLocalTopLevels[] = {"lan", "local", "localhost", "arpa", "internal"};

TextList configured_filter(const OrderedJson& dns) {
  return dns.value("fake-ip-filter", TextList());
}

TextList builtin_and_configured_filter(const OrderedJson& dns) {
  TextList filter;
  append_all(filter, kFakeIpExemptions);
  for (const std::string& entry : configured_filter(dns)) append_new(filter, entry);
  return filter;
}

void extend_fake_ip_filter(OrderedJson& dns, std::span<const std::string> direct_domains) {
  TextList filter = builtin_and_configured_filter(dns);
  for (const std::string& entry : direct_domains) {
    if (trim(entry).empty()) continue;
    const auto domain = engine_domain_pattern(entry, "直连域名");
    if (!domain) continue;
    // A leading dot stands for the names below; "+." adds the name itself.
    const bool wildcard = domain->starts_with('+') || domain->starts_with('*');
    append_new(filter, wildcard ? *domain : (domain->starts_with('.') ? "+" : "+.") + *domain);
  }
  dns["fake-ip-filter"] = filter;
}

bool is_public_domain(std::string_view domain) {
  const auto is_unprintable = [](char32_t c) { return is_white_space(c) || is_control(c); };
  const auto fits = [](std::string_view label) {
    return !label.empty() && label.size() <= kMaxLabelBytes;
  };
  const std::vector<std::string_view> labels = split(domain, '.');
  return labels.size() > 1 && std::ranges::all_of(labels, fits) &&
         domain.size() <= kMaxDomainBytes && domain.find_first_of(kNotInDomains) == domain.npos &&
         std::ranges::none_of(decode_utf8(domain), is_unprintable) && !parse_ip_address(domain) &&
         !is_listed(kLocalTopLevels, labels.back());
}

TextList domain_patterns(std::span<const std::string> entries) {
  TextList patterns;
  for (const std::string& entry : entries) {
    std::string_view domain = trim(entry);
    while (domain.starts_with("+.")) domain.remove_prefix(2);
    while (domain.starts_with("*.")) domain.remove_prefix(2);
    const std::string name = to_ascii_lower(trim_end(domain, "."));
    if (is_public_domain(name)) append_new(patterns, "+." + name);
  }
  return patterns;
}

TextList wildcard_patterns(std::span<const std::string> entries) {
  TextList patterns;
  for (const std::string& entry : entries) {
    const std::string_view pattern = trim(entry);
    if (pattern.contains('*') && pattern.contains('.') && !is_listed(split(pattern, '.'), "")) {
      append_new(patterns, pattern);
    }
  }
  return patterns;
}

void pin_to_direct_nameservers(OrderedJson& dns, std::span<const std::string> direct_domains) {
  TextList entries(direct_domains.begin(), direct_domains.end());
  append_all(entries, configured_filter(dns));
  const TextList pinned = domain_patterns(entries);
  const TextList wildcards = wildcard_patterns(builtin_and_configured_filter(dns));

  const auto direct_servers = dns.at("nameserver").get<TextList>();
  OrderedJson& policy = dns.at("nameserver-policy");
  for (const std::string& pattern : pinned) policy.emplace(pattern, direct_servers);
  for (const std::string& pattern : wildcards) policy.emplace(pattern, direct_servers);
  LOG_INFO(
      kGeneratorLog,
      "[MihomoGenerator] 直连域名已钉进 nameserver-policy pinned={} wildcards={} policy_total={}",
      pinned.size(), wildcards.size(), policy.size());
}

}  // namespace

void exempt_direct_domains(OrderedJson& dns, std::span<const std::string> direct_domains) {
  if (dns.value("enhanced-mode", "").starts_with("fake-ip")) {
    extend_fake_ip_filter(dns, direct_domains);
  }
  if (dns.contains("fallback")) pin_to_direct_nameservers(dns, direct_domains);
}

}  // namespace nimbo
