#include "config/document/dns_section.h"

#include "base/ip_address.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/dns_settings.h"
#include "config/document/dns_names.h"
#include "config/document/dns_upstream.h"
#include "config/document/generator_log.h"
#include "config/text_list.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr std::string_view kEnhancedModes[] = {"fake-ip", "redir-host", "normal"};
constexpr std::string_view kRuleKeyPrefixes[] = {"rule-set:", "geosite:", "geoip:"};

constexpr std::string_view kDomesticPatterns[] = {
    "rule-set:geosite-cn", "+.cn", "+.lan", "+.local", "+.arpa", "+.home.arpa", "+.internal"};

// An answer in one of these ranges is forged, so the fallback's answer is taken instead.
constexpr std::string_view kPoisonedAnswers[] = {
    "240.0.0.0/4",    "0.0.0.0/32",      "127.0.0.1/32",    "169.254.0.0/16",
    "8.7.198.45/32",  "37.61.54.158/32", "46.82.174.68/32", "59.24.3.173/32",
    "78.16.49.15/32", "93.46.8.89/32",   "203.98.7.65/32",  "243.185.187.39/32"};

struct Upstreams {
  TextList nameservers;
  TextList fallback;
  TextList bootstrap;
};

bool is_on(const Json& object, std::string_view key) {
  return as_bool(member(object, key)).value_or(true);
}

TextList texts_at(const Json& object, std::string_view key) {
  TextList texts;
  for (const Json& item : elements(member(object, key))) {
    if (const auto text = as_text(item)) texts.emplace_back(*text);
  }
  return texts;
}

void append_direct(TextList& list, std::span<const std::string> upstreams) {
  for (const std::string& upstream : upstreams) append_new(list, dns_url_direct(upstream));
}

void append_builtin_servers(TextList& list) {
  for (const std::string_view url : kDomesticDohServers) append_new(list, dns_url_direct(url));
}

std::string_view enhanced_mode(const GeneratorOptions& options) {
  return !options.run_mode || uses_fake_ip(*options.run_mode) ? "fake-ip" : "redir-host";
}

bool wants_ipv6(const GeneratorOptions& options) { return options.proxy_ipv6 && options.dns_ipv6; }

// The engine takes its modes in any case.
std::string configured_mode(const GeneratorOptions& options, const Json& settings) {
  const std::string mode = text_at(settings, "mode", enhanced_mode(options));
  std::string word = to_ascii_lower(trim(mode));
  if (is_listed(kEnhancedModes, word)) return word;
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] DNS mode='{}' mihomo 不认识，改用 {}", mode,
           enhanced_mode(options));
  return std::string(enhanced_mode(options));
}

std::string configured_fake_ip_range(const Json& settings) {
  std::string range = fake_ip_range_in_force(settings);
  if (const auto asked = as_text(member(settings, "fakeip_range"));
      asked && trim(*asked) != range) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] DNS fakeip_range='{}' 不是可用网段，改用 {}", *asked,
             range);
  }
  return range;
}

OrderedJson dns_head(const GeneratorOptions& options, const Json& settings) {
  return {{"enable", true},
          {"ipv6", wants_ipv6(options)},
          {"enhanced-mode", configured_mode(options, settings)},
          {"fake-ip-range", configured_fake_ip_range(settings)}};
}

bool is_rule_key(std::string_view pattern) {
  return std::ranges::any_of(kRuleKeyPrefixes,
                             [&](std::string_view prefix) { return pattern.starts_with(prefix); });
}

// A domain pattern, or an entry that names a rule set or a geo code.
std::optional<std::string> domain_entry(std::string_view entry, std::string_view where) {
  if (is_rule_key(trim(entry))) return std::string(trim(entry));
  return engine_domain_pattern(entry, where);
}

// A policy key is a list, split at commas where the engine splits it; a domain loses only itself.
std::optional<std::string> policy_key(std::string_view key) {
  if (is_rule_key(trim(key))) return std::string(trim(key));
  TextList domains;
  for (const std::string_view item : split(key, ',')) {
    if (auto domain = engine_domain_pattern(item, "nameserver-policy")) {
      append_new(domains, *domain);
    }
  }
  if (domains.empty()) return std::nullopt;
  return join(domains, ",");
}

TextList fake_ip_filter(const Json& settings) {
  TextList filter;
  for (const std::string& entry : texts_at(settings, "fakeip_filter")) {
    if (auto pattern = domain_entry(entry, "fake-ip-filter")) append_new(filter, *pattern);
  }
  return filter;
}

// Leaves out the servers that the engine could not ask, which would make it refuse all.
TextList askable(TextList servers, std::string_view where) {
  std::erase_if(servers, [&](const std::string& server) {
    const auto fault = dns_server_fault(server);
    if (!fault) return false;
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] {} {}，已丢弃: {}", where, *fault,
             redact_url(server));
    return true;
  });
  return servers;
}

std::string upstream_url(const Json& server, const std::string& address) {
  const std::string proto = text_at(server, "proto");
  const std::string host = bracket_bare_ipv6(address);
  if (proto == "https") return fmt::format("https://{}/dns-query", host);

  const auto port = as_integer<uint64_t>(member(server, "port"));
  const std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  if (proto == "tls" || proto == "quic" || proto == "tcp") return proto + "://" + authority;
  return port ? authority : address;
}

Upstreams configured_upstreams(const Json& settings) {
  Upstreams upstreams;
  for (const Json& server : elements(member(settings, "servers"))) {
    const std::string address = text_at(server, "address");
    if (address.empty() || !is_on(server, "enabled")) continue;
    const std::string url = upstream_url(server, address);
    const std::string group = text_at(server, "group");
    if (group == "default-nameserver" || group == "default") {
      upstreams.bootstrap.push_back(url);
    } else if (group != "fallback") {
      upstreams.nameservers.push_back(url);
    } else if (std::string fallback = dns_url_with_group(url); !fallback.empty()) {
      upstreams.fallback.push_back(std::move(fallback));
    }
  }
  return upstreams;
}

// Asked directly, a foreign server's answers are forged on the way.
Upstreams sorted_upstreams(const Json& settings, std::string_view user_dns) {
  Upstreams upstreams = configured_upstreams(settings);
  const TextList configured = std::exchange(upstreams.nameservers, {});
  append_new(upstreams.nameservers, dns_url_direct(user_dns));
  append_builtin_servers(upstreams.nameservers);

  TextList foreign;
  for (const std::string& url : configured) {
    if (url == user_dns) continue;
    if (is_domestic_dns(url)) {
      append_new(upstreams.nameservers, dns_url_direct(url));
    } else {
      append_new(foreign, dns_url_with_group(url));
    }
  }
  for (const std::string& url : foreign) append_new(upstreams.fallback, url);
  if (!foreign.empty()) {
    LOG_INFO(
        kGeneratorLog,
        "[MihomoGenerator] 境外 DNS 上游已从 nameserver 移入 fallback moved={} fallback_total={}",
        foreign.size(), upstreams.fallback.size());
  }
  upstreams.bootstrap = bootstrap_dns_servers(upstreams.bootstrap);
  return upstreams;
}

OrderedJson nameserver_policy(const Json& settings, const TextList& domestic_servers) {
  OrderedJson policy;
  for (const Json& entry : elements(member(settings, "nameserver_policy"))) {
    const std::string pattern = text_at(entry, "pattern");
    const std::string server = text_at(entry, "server");
    std::string url = is_domestic_dns(server) ? dns_url_direct(server) : dns_url_with_group(server);
    if (pattern.empty() || url.empty()) continue;
    const auto key = policy_key(pattern);
    TextList servers = askable({std::move(url)}, "nameserver-policy");
    if (key && !servers.empty()) policy[*key] = std::move(servers);
  }
  for (const std::string_view pattern : kDomesticPatterns) policy[pattern] = domestic_servers;
  return policy;
}

OrderedJson fallback_filter() {
  // The fallback goes through a node, and the nodes' health check must not depend on one.
  TextList domains;
  for (const std::string_view domain : kFallbackDomains) {
    if (domain != kHealthCheckDomain) domains.push_back(fmt::format("+.{}", domain));
  }
  return {{"geoip", true}, {"geoip-code", "CN"}, {"ipcidr", kPoisonedAnswers}, {"domain", domains}};
}

// These resolve the nodes' own names, so none may be reached through a node.
TextList proxy_server_nameservers(const Json& settings, const TextList& nameservers) {
  TextList servers;
  if (is_on(settings, "proxy_dns_domestic_first")) append_builtin_servers(servers);
  append_direct(servers, texts_at(settings, "proxy_server_nameservers"));
  if (servers.empty()) append_builtin_servers(servers);
  append_direct(servers, nameservers);
  return servers;
}

OrderedJson hosts_of(const Json& settings, const ResolvedHosts& extra_hosts) {
  OrderedJson hosts = OrderedJson::object();
  for (const Json& entry : elements(member(settings, "hosts"))) {
    const std::string domain = text_at(entry, "domain");
    const std::string address(trim(text_at(entry, "ip")));
    if (domain.empty() || address.empty()) continue;
    if (parse_ip_address(address)) {
      hosts[domain] = address;
    } else {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] hosts 条目地址不是 IP，已丢弃 domain={} ip={}",
               domain, address);
    }
  }
  for (const auto& [domain, address] : extra_hosts) hosts[domain] = address;
  return hosts;
}

MihomoDnsSection configured_dns(const GeneratorOptions& options, const Json& settings,
                                std::string_view user_dns, const ResolvedHosts& extra_hosts) {
  auto [nameservers, fallback, bootstrap] = sorted_upstreams(settings, user_dns);
  nameservers = askable(std::move(nameservers), "nameserver");
  if (nameservers.empty()) append_builtin_servers(nameservers);
  fallback = askable(std::move(fallback), "fallback");
  const TextList filter = fake_ip_filter(settings);
  MihomoDnsSection section{dns_head(options, settings), hosts_of(settings, extra_hosts),
                           is_on(settings, "store_fakeip")};
  OrderedJson& dns = section.dns;
  if (wants_ipv6(options)) dns["fake-ip-range-v6"] = options.ipv6_fake_ip_range;
  dns["nameserver"] = nameservers;
  if (!fallback.empty()) {
    dns["fallback"] = fallback;
    if (is_on(settings, "fallback_geoip")) dns["fallback-filter"] = fallback_filter();
  }
  dns["default-nameserver"] = bootstrap;
  dns["proxy-server-nameserver"] =
      askable(proxy_server_nameservers(settings, nameservers), "proxy-server-nameserver");
  dns["nameserver-policy"] = nameserver_policy(settings, nameservers);
  if (!filter.empty()) dns["fake-ip-filter"] = filter;

  LOG_DEBUG(kGeneratorLog,
            "mihomo DNS 分支决策 domestic_doh_count={} custom_count={} fakeip_filter_entries={} "
            "has_store_fakeip={}",
            nameservers.size(), bootstrap.size() + fallback.size(), filter.size(),
            section.store_fake_ip);
  LOG_INFO(kGeneratorLog,
           "[MihomoGenerator] build_mihomo_dns 来自 DnsConfig: mode={} ns={} fb={} policy=true "
           "hosts={} filter={} store_fakeip={}",
           dns["enhanced-mode"].get<std::string>(), nameservers.size(), fallback.size(),
           section.hosts.size(), !filter.empty(), section.store_fake_ip);
  return section;
}

MihomoDnsSection plain_dns(const GeneratorOptions& options, std::string_view user_dns,
                           const ResolvedHosts& extra_hosts) {
  TextList builtin;
  append_builtin_servers(builtin);
  TextList nameservers = builtin;
  if (std::string own = dns_url_direct(user_dns);
      !own.empty() && !askable({own}, "nameserver").empty()) {
    LOG_INFO(kGeneratorLog, "[MihomoGenerator] 用户自定义 DNS 独占 nameserver: {}",
             redact_url(user_dns));
    nameservers = {std::move(own)};
  }
  const Json no_settings;
  MihomoDnsSection section{dns_head(options, no_settings), hosts_of(no_settings, extra_hosts)};
  OrderedJson& dns = section.dns;
  dns["default-nameserver"] = kBootstrapResolvers;
  dns["nameserver"] = nameservers;
  dns["proxy-server-nameserver"] = proxy_server_nameservers(no_settings, nameservers);
  dns["nameserver-policy"] = nameserver_policy(no_settings, builtin);
  if (wants_ipv6(options)) dns["fake-ip-range-v6"] = options.ipv6_fake_ip_range;
  return section;
}

}  // namespace

MihomoDnsSection build_mihomo_dns(const GeneratorOptions& options,
                                  const ResolvedHosts& extra_hosts) {
  const std::string user_dns(trim(options.dns_url.value_or("")));
  const Json settings = dns_settings_in_force(options.dns_config);
  if (settings.is_null()) return plain_dns(options, user_dns, extra_hosts);
  return configured_dns(options, settings, user_dns, extra_hosts);
}

}  // namespace nimbo
