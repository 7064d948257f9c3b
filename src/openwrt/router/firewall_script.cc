#include "openwrt/router/firewall_script.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "openwrt/router/engine_group.h"

namespace nimbo {
namespace {

struct ModeRow {
  std::string_view name;
  FirewallModeFlags flags;
};

constexpr ModeRow kModes[] = {
    {"redir-host", {.tcp_redirect = true}},
    {"fake-ip", {.tproxy = true, .fake_ip = true}},
    {"tun", {.tun = true, .tun_tcp = true}},
    {"fake-ip-mix", {.tcp_redirect = true, .tun = true, .fake_ip = true}},
};

struct NftFamily {
  std::string_view name;
  std::string_view keyword;
  std::string_view local_set;
  std::string_view fake_ip_range;
  std::string_view loopback;
};

// The IPv4 fake-IP range is the one that the engine is given (`diverted_families`).
constexpr NftFamily kFamilies[] = {
    {"ipv4", "ip", "@localnetwork", {}, "127.0.0.1"},
    {"ipv6", "ip6", "@localnetwork6", "fdfe:dcba:9876::/64", "[::1]"},
};

// fc00::/7 is left out because the IPv6 fake-IP range lies inside it.
constexpr std::string_view kLocalSets =
    "\tset localnetwork { type ipv4_addr; flags interval; elements = { "
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
    "192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 } }\n"
    "\tset localnetwork6 { type ipv6_addr; flags interval; elements = { "
    "::1/128, ::ffff:0:0/96, 64:ff9b::/96, 100::/64, fe80::/10, ff00::/8 } }\n";

constexpr std::string_view kTcpAndUdp = "{ tcp, udp }";

/// The `guard` comes first: what does not arrive on the LAN side belongs to fw4 alone.
std::string chain(std::string_view name, std::string_view hook, std::string_view guard,
                  std::string_view rules) {
  return fmt::format("\tchain {} {{\n\t\ttype {}; policy accept;\n{}{}\t}}\n", name, hook, guard,
                     rules);
}

std::string rule(const NftFamily& family, std::string_view statement) {
  return fmt::format("\t\tmeta nfproto {} {}\n", family.name, statement);
}

std::string rule_for(const NftFamily& family, std::string_view destination,
                     std::string_view statement) {
  return rule(family, fmt::format("{} daddr {} {}", family.keyword, destination, statement));
}

/// Ahead of the exemptions: the range may lie in a local network.
std::string fake_ip_rule(const NftFamily& family, FirewallModeFlags mode,
                         std::string_view statement) {
  return mode.fake_ip ? rule_for(family, family.fake_ip_range, statement) : "";
}

/// Local destinations, and the answers to connections that were not diverted.
std::string exemptions(const NftFamily& family) {
  return rule_for(family, family.local_set, "counter return") +
         rule(family, "ct direction reply counter return");
}

std::string divert_all(const NftFamily& family, FirewallModeFlags mode, std::string_view divert) {
  return fake_ip_rule(family, mode, divert) + exemptions(family) + rule(family, divert);
}

std::string redirect_rules(const NftFamily& family, FirewallModeFlags mode, uint16_t port) {
  return divert_all(family, mode, fmt::format("meta l4proto tcp counter redirect to :{}", port));
}

std::string tproxy_rules(const NftFamily& family, FirewallModeFlags mode, uint16_t port) {
  return divert_all(family, mode,
                    fmt::format("meta l4proto {} mark set {} tproxy {} to {}:{} counter accept",
                                kTcpAndUdp, kDivertMark, family.keyword, family.loopback, port));
}

std::string tun_rules(const NftFamily& family, FirewallModeFlags mode) {
  const auto mark = [](std::string_view protocols) {
    return fmt::format("meta l4proto {} mark set {} counter", protocols, kDivertMark);
  };
  return rule(family, fmt::format("iifname \"{}\" counter return", kRouterTunDevice)) +
         fake_ip_rule(family, mode, mark(kTcpAndUdp)) + exemptions(family) +
         rule(family, mark(mode.tun_tcp ? kTcpAndUdp : "udp"));
}

std::vector<NftFamily> diverted_families(const FirewallParams& params) {
  std::vector<NftFamily> families(std::begin(kFamilies),
                                  std::begin(kFamilies) + (params.ipv6_enabled ? 2 : 1));
  families[0].fake_ip_range = params.fake_ip_range;
  return families;
}

std::string dstnat_chain(const FirewallParams& params, FirewallModeFlags mode,
                         std::string_view guard) {
  std::string rules = fmt::format("\t\tmeta l4proto {} th dport 53 counter redirect to :{}\n",
                                  kTcpAndUdp, params.dns_port);
  if (mode.tcp_redirect) {
    for (const NftFamily& family : diverted_families(params)) {
      rules += redirect_rules(family, mode, params.redir_port);
    }
  }
  return chain("dstnat", "nat hook prerouting priority -101", guard, rules);
}

/// IPv6 that is not diverted would bypass the proxy. Rejecting it sends clients to IPv4 at once.
std::string v6guard_chain(std::string_view guard) {
  const NftFamily& ipv6 = kFamilies[1];
  return chain("v6guard", "filter hook forward priority -10", guard,
               rule_for(ipv6, ipv6.local_set, "counter return") +
                   rule_for(ipv6, "fc00::/7", "counter return") +
                   rule(ipv6, "counter reject with icmpv6 type addr-unreachable"));
}

std::string mangle_chain(const FirewallParams& params, FirewallModeFlags mode,
                         std::string_view guard) {
  std::string rules;
  for (const NftFamily& family : diverted_families(params)) {
    rules += mode.tproxy ? tproxy_rules(family, mode, params.tproxy_port) : tun_rules(family, mode);
  }
  return chain("mangle", "filter hook prerouting priority -151", guard, rules);
}

}  // namespace

std::optional<FirewallModeFlags> firewall_mode_flags(std::string_view run_mode) {
  for (const ModeRow& row : kModes) {
    if (row.name == run_mode) return row.flags;
  }
  return std::nullopt;
}

std::string build_firewall_script(const FirewallParams& params, FirewallModeFlags mode,
                                  std::span<const std::string> lan_devices) {
  std::string script = "table inet openwrt {\n";
  if (params.lan_enabled && !lan_devices.empty()) {
    const std::string guard =
        fmt::format("\t\tiifname != {} counter return\n", device_set(lan_devices));
    script += kLocalSets;
    script += dstnat_chain(params, mode, guard);
    if (!params.ipv6_enabled) script += v6guard_chain(guard);
    if (mode.marks_packets()) script += mangle_chain(params, mode, guard);
  }
  return script + "}\n";
}

// The engine's `routing-mark` spares sockets to such addresses, but its group is on every one. A
// mapped IPv4 address leaves as IPv4.
std::string build_loopback_guard_script(std::string_view table) {
  const std::string refuse = fmt::format("meta skgid {} ct state new counter reject", kEngineGroup);
  return fmt::format(
      "table inet {} {{\n{}}}\n", table,
      chain("loopback", "filter hook output priority 0", "",
            rule_for(kFamilies[0], "127.0.0.0/8", refuse) + rule_for(kFamilies[1], "::1", refuse)));
}

std::optional<std::string> nft_device_name(std::string_view device) {
  const bool unquotable = std::ranges::any_of(device, [](char c) {
    return c == '"' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
  });
  // nft reads a backslash before a final `*` as escaping it, and refuses `*` alone.
  if (device.empty() || device == "+" || unquotable || trim_end(device, "+*").ends_with('\\'))
    return std::nullopt;
  if (const auto prefix = strip_suffix(device, "+")) return fmt::format("\"{}*\"", *prefix);
  if (const auto prefix = strip_suffix(device, "*")) return fmt::format("\"{}\\*\"", *prefix);
  return fmt::format("\"{}\"", device);
}

std::string device_set(std::span<const std::string> devices) {
  std::vector<std::string> quoted;
  for (const std::string& device : devices) quoted.push_back(nft_device_name(device).value());
  return fmt::format("{{ {} }}", join(quoted, ", "));
}

}  // namespace nimbo
