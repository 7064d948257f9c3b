#include "openwrt/commands/dns_document.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"
#include "core/settings/custom_dns.h"

namespace nimbo {
namespace {

using enum DnsAddrCheck::Outcome;

struct Refusal {
  DnsAddrCheck::Outcome outcome;
  std::string_view key;
  bool quotes_address = false;  ///< In place of the check's own detail.
};

constexpr Refusal kRefusals[] = {
    {AddrEmpty, "luci_dns_addr_empty"},
    {AddrHasSpace, "luci_dns_addr_has_space", true},
    {BadScheme, "luci_dns_bad_scheme"},
    {NoHost, "luci_dns_no_host", true},
    {Ipv6NoBracket, "luci_dns_ipv6_no_bracket", true},
    {BadIpv6, "luci_dns_bad_ipv6"},
    {Ipv6Format, "luci_dns_ipv6_format", true},
    {Ipv6NeedBracket, "luci_dns_ipv6_need_bracket", true},
    {HostBadChar, "luci_dns_host_bad_char"},
    {BadPort, "luci_dns_bad_port"},
};

Result<void> judge(const DnsAddrCheck& check, std::string_view address, std::string_view field) {
  const auto* refusal = std::ranges::find(kRefusals, check.outcome, &Refusal::outcome);
  if (refusal == std::end(kRefusals)) return {};

  std::vector<std::string> params{std::string(field)};
  const std::string_view detail = refusal->quotes_address ? address : check.detail;
  if (!detail.empty()) params.emplace_back(detail);
  return fail(core_error_with_params(refusal->key, std::move(params)));
}

Result<void> validate_dns_address(std::string_view address, std::string_view field) {
  address = trim(address);
  return judge(parse_custom_dns(address), address, field);
}

Result<void> validate_server(const Json& server) {
  constexpr std::string_view kField = "luci_dns_field_server";
  const std::string host(trim(text_at(server, "address")));
  const std::string proto = text_at(server, "proto", "udp");
  if (host.empty()) return judge({AddrEmpty}, host, kField);

  const auto port = as_integer<uint16_t>(member(server, "port"));
  const auto any_port = as_integer<uint64_t>(member(server, "port"));
  if (any_port && !port && proto != "https") {
    return judge({BadPort, std::to_string(*any_port)}, host, kField);
  }
  const std::string address = format_custom_dns(host, proto, port);
  if (needs_ipv6_brackets(host, proto, port)) return judge({Ipv6NeedBracket}, address, kField);
  return validate_dns_address(address, kField);
}

// The engine refuses the whole configuration for any other range.
Result<void> validate_fake_ip_range(std::string_view text) {
  const std::optional<IpRange> range = parse_ip_range(trim(text));
  if (range && range->prefix && !range->address.is_v6) return {};
  return fail(core_error_with_params("luci_dns_fakeip_range_not_ipv4", {std::string(text)}));
}

}  // namespace

Result<void> validate_dns_document(const Json& document) {
  for (const Json& server : elements(member(document, "servers"))) TRY(validate_server(server));
  for (const Json& server : elements(member(document, "proxy_server_nameservers"))) {
    if (const auto address = as_text(server)) {
      TRY(validate_dns_address(*address, "luci_dns_field_proxy_ns"));
    }
  }
  for (const Json& policy : elements(member(document, "nameserver_policy"))) {
    if (const auto address = as_text(member(policy, "server"))) {
      TRY(validate_dns_address(*address, "luci_dns_field_policy_ns"));
    }
  }
  if (const auto range = as_text(member(document, "fakeip_range"))) {
    TRY(validate_fake_ip_range(*range));
  }
  return {};
}

}  // namespace nimbo
