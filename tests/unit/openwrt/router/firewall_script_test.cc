#include "openwrt/router/firewall_script.h"

#include <gmock/gmock.h>

#include "config/document/dns_section.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

using namespace testing;

// What the rules do is tested with packets, in tests/system. These pin what packets cannot show.

std::string script_for(std::string run_mode, bool lan, bool ipv6,
                       std::vector<std::string> lan_devices = {"br-lan"},
                       std::string fake_ip_range = "198.18.0.0/16") {
  return build_firewall_script({run_mode, 7892, 7895, 7890, 1053, lan, ipv6, fake_ip_range},
                               firewall_mode_flags(run_mode).value(), lan_devices);
}

std::vector<std::string> chains_of(std::string_view script) {
  std::vector<std::string> chains;
  for (size_t at = script.find("\tchain "); at != std::string::npos;
       at = script.find("\tchain ", at + 1)) {
    chains.emplace_back(script.substr(at, script.find("\n\t}", at) - at));
  }
  return chains;
}

TEST(FirewallScript, DefaultSettings) {
  EXPECT_EQ(script_for("fake-ip", true, false, {}), R"(table inet openwrt {
}
)");
  EXPECT_EQ(script_for("fake-ip", true, false), R"(table inet openwrt {
	set localnetwork { type ipv4_addr; flags interval; elements = { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 } }
	set localnetwork6 { type ipv6_addr; flags interval; elements = { ::1/128, ::ffff:0:0/96, 64:ff9b::/96, 100::/64, fe80::/10, ff00::/8 } }
	chain dstnat {
		type nat hook prerouting priority -101; policy accept;
		iifname != { "br-lan" } counter return
		meta l4proto { tcp, udp } th dport 53 counter redirect to :1053
	}
	chain v6guard {
		type filter hook forward priority -10; policy accept;
		iifname != { "br-lan" } counter return
		meta nfproto ipv6 ip6 daddr @localnetwork6 counter return
		meta nfproto ipv6 ip6 daddr fc00::/7 counter return
		meta nfproto ipv6 counter reject with icmpv6 type addr-unreachable
	}
	chain mangle {
		type filter hook prerouting priority -151; policy accept;
		iifname != { "br-lan" } counter return
		meta nfproto ipv4 ip daddr 198.18.0.0/16 meta l4proto { tcp, udp } mark set 0x7003 tproxy ip to 127.0.0.1:7895 counter accept
		meta nfproto ipv4 ip daddr @localnetwork counter return
		meta nfproto ipv4 ct direction reply counter return
		meta nfproto ipv4 meta l4proto { tcp, udp } mark set 0x7003 tproxy ip to 127.0.0.1:7895 counter accept
	}
}
)");
}

TEST(FirewallScript, TheEnginesFakeRangeIsDivertedBeforeTheLocalNetworksAreLetPass) {
  struct Row {
    std::string_view run_mode;
    int diverting_chains;
  };
  const Row rows[] = {{"fake-ip", 1}, {"fake-ip-mix", 2}};  // mangle; and dstnat for TCP
  for (const Row& row : rows) {
    for (const std::string range : {"10.200.0.0/16", "100.64.0.0/16", "198.18.0.0/16"}) {
      const std::string script =
          script_for(std::string(row.run_mode), true, false, {"br-lan"}, range);
      int diverting = 0;
      for (const std::string& chain : chains_of(script)) {
        const size_t exempted = chain.find("ip daddr @localnetwork ");
        if (exempted == std::string::npos) continue;
        ++diverting;
        EXPECT_LT(chain.find("ip daddr " + range + " "), exempted) << row.run_mode << range;
      }
      EXPECT_EQ(diverting, row.diverting_chains) << row.run_mode;
      if (range != "198.18.0.0/16") {
        EXPECT_THAT(script, Not(HasSubstr("198.18."))) << range;
      }
    }
  }
}

TEST(FirewallParams, TakeTheFakeRangeThatTheEngineIsGiven) {
  struct Row {
    std::optional<std::string> dns_config;
    std::string_view fake_ip_range;
  };
  const Row rows[] = {
      {std::nullopt, "198.18.0.0/16"},
      {R"({"enabled":true,"fakeip_range":" 10.200.0.0/16 "})", "10.200.0.0/16"},
      {R"({"enabled":true,"fakeip_range":"100.64.0.0/16"})", "100.64.0.0/16"},
      {R"({"enabled":false,"fakeip_range":"10.200.0.0/16"})", "198.18.0.0/16"},
      {R"({"fakeip_range":"10.200.0.0/16"})", "198.18.0.0/16"},
      {R"({"enabled":true,"fakeip_range":"10.200.0.0/30"})", "198.18.0.0/16"},  // no room
      {R"({"enabled":true,"fakeip_range":"fd00::/8"})", "198.18.0.0/16"},
      {R"({"enabled":true,"fakeip_range":"10.200.0.1"})", "198.18.0.0/16"},
      {R"({"enabled":true,"fakeip_range":7})", "198.18.0.0/16"},
      {R"({"enabled":true,"fakeip_range":"10.200.0.0/16")", "198.18.0.0/16"},  // no JSON
  };
  for (const Row& row : rows) {
    OwConfig config;
    config.dns_config_json = row.dns_config;
    GeneratorOptions engine;
    engine.dns_config = row.dns_config;
    const std::string_view written = row.dns_config ? *row.dns_config : "none";
    EXPECT_EQ(firewall_params_from_config(config).fake_ip_range, row.fake_ip_range) << written;
    EXPECT_EQ(build_mihomo_dns(engine, {}).dns.at("fake-ip-range"), row.fake_ip_range) << written;
  }
}

TEST(FirewallScript, TunMarksFakeAddressesBeforeTheExemptions) {
  EXPECT_THAT(script_for("fake-ip-mix", true, true), EndsWith(R"(
		meta nfproto ipv6 iifname "nimbo_tun" counter return
		meta nfproto ipv6 ip6 daddr fdfe:dcba:9876::/64 meta l4proto { tcp, udp } mark set 0x7003 counter
		meta nfproto ipv6 ip6 daddr @localnetwork6 counter return
		meta nfproto ipv6 ct direction reply counter return
		meta nfproto ipv6 meta l4proto udp mark set 0x7003 counter
	}
}
)"));
}

TEST(FirewallScript, EveryChainFirstLetsPassWhatIsNotTheLans) {
  const std::string script = script_for("fake-ip-mix", true, false, {"br-lan", "tun+"});
  const std::string_view guarded =
      "policy accept;\n\t\tiifname != { \"br-lan\", \"tun*\" } counter return\n";
  int chains = 0;
  for (size_t at = script.find("policy accept;"); at != std::string::npos;
       at = script.find("policy accept;", at + 1)) {
    EXPECT_EQ(script.substr(at, guarded.size()), guarded);
    ++chains;
  }
  EXPECT_EQ(chains, 3);  // dstnat, v6guard, mangle
}

TEST(FirewallScript, DeviceNamesAreWrittenAsNftMatchesThem) {
  struct Row {
    std::string_view device;
    std::optional<std::string_view> written;
  };
  const Row rows[] = {
      {"br-lan", R"("br-lan")"}, {"wän1", R"("wän1")"},
      {"网口1", R"("网口1")"},   {"wan}1;$x#@+'", R"("wan}1;$x#@+'")"},
      {"tun+", R"("tun*")"},     // fw4's wildcard
      {"r*", R"("r\*")"},        // the character
      {"a\\b", R"("a\b")"},      // a backslash escapes only a final `*`
      {"wan\"1", std::nullopt},  // nft has no escape for a quote
      {"a b", std::nullopt},     {"a\tb", std::nullopt},
      {"a\\+", std::nullopt},    {"a\\*", std::nullopt},
      {"a\\", std::nullopt},     {"+", std::nullopt},  // all-wildcard, which nft refuses
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nft_device_name(row.device), row.written) << row.device;
  }
}

TEST(FirewallScript, TheLoopbackGuardRefusesOnlyTheEnginesNewConnections) {
  EXPECT_EQ(build_loopback_guard_script("guard"), R"(table inet guard {
	chain loopback {
		type filter hook output priority 0; policy accept;
		meta nfproto ipv4 ip daddr 127.0.0.0/8 meta skgid 65534 ct state new counter reject
		meta nfproto ipv6 ip6 daddr ::1 meta skgid 65534 ct state new counter reject
	}
}
)");
}

}  // namespace
}  // namespace nimbo
