#include "config/document/dns_upstream.h"
#include "config/sample_config.h"
#include "net/public_hosts.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using namespace testing;

const std::string kFirstDoh = dns_url_direct(kDomesticDohServers[0]);
const std::string kSecondDoh = dns_url_direct(kDomesticDohServers[1]);

class DnsTest : public ConfigTest {
 protected:
  TextList list(std::string_view key) const { return at("dns").at(key).get<TextList>(); }
  TextList policy(std::string_view pattern) const {
    return at("dns").at("nameserver-policy").value(pattern, TextList());
  }
};

TEST(DnsUpstream, KnowsDomesticAndPrivateServers) {
  for (const char* upstream : {"https://DNS.alidns.com/dns-query#x", "tls://223.5.5.5:853",
                               "172.31.0.1", "fd00::1", "[::1]:53", "febf::1"}) {
    EXPECT_TRUE(is_domestic_dns(upstream)) << upstream;
  }
  for (const char* upstream : {"8.8.8.8", "172.32.0.1", "2001:db8::53", "doh.pub.example", ""}) {
    EXPECT_FALSE(is_domestic_dns(upstream)) << upstream;
  }
}

TEST_F(DnsTest, WithoutUsableSettingsTheUsersServerIsTheOnlyOne) {
  options.dns_url = " 2001:db8::53#foo ";
  options.run_mode = RunMode::RedirHostTun;
  for (const char* settings : {"", "[", R"({"enabled":false,"mode":"x"})"}) {
    options.dns_config = settings;
    build();
    EXPECT_THAT(keys_of(at("dns")), ElementsAre("enable", "ipv6", "enhanced-mode", "fake-ip-range",
                                                "default-nameserver", "nameserver",
                                                "proxy-server-nameserver", "nameserver-policy"));
    EXPECT_EQ(at("dns").at("enhanced-mode"), "redir-host");
    EXPECT_THAT(list("nameserver"), ElementsAre("[2001:db8::53]#DIRECT"));
    EXPECT_THAT(list("proxy-server-nameserver"),
                ElementsAre(kFirstDoh, kSecondDoh, "[2001:db8::53]#DIRECT"));
    EXPECT_THAT(policy("+.cn"), ElementsAre(kFirstDoh, kSecondDoh));
  }
}

TEST_F(DnsTest, SortsTheConfiguredServers) {
  options.dns_url = "9.9.9.9";
  options.proxy_ipv6 = options.dns_ipv6 = true;
  inputs.extra_hosts = {{"b.example", "192.0.2.3"}};
  options.dns_config = R"({"enabled":true,"store_fakeip":false,"proxy_dns_domestic_first":false,
    "servers":[{"address":"9.9.9.9"}, {"address":"192.168.1.1"},
               {"address":"8.8.8.8","proto":"tls","port":853},
               {"address":"8.8.4.4","enabled":false},
               {"address":"2001:db8::53","port":53,"group":"fallback"},
               {"address":"2001:db8::53","proto":"https","port":444,"group":"fallback"},
               {"address":"2001:db8::54","port":53,"group":"default"},
               {"address":"dot.pub","proto":"tls","group":"default"}],
    "proxy_server_nameservers":["", "10.0.0.1#x"],
    "nameserver_policy":[{"pattern":"+.lan","server":"10.0.0.2"},
                         {"pattern":"a.example","server":"8.8.8.8# PROXY"}],
    "hosts":[{"domain":"b.example","ip":"192.0.2.1"},{"domain":"a.example","ip":"192.0.2.2"}]})";
  build();
  EXPECT_THAT(list("nameserver"),
              ElementsAre("9.9.9.9#DIRECT", kFirstDoh, kSecondDoh, "192.168.1.1#DIRECT"));
  EXPECT_THAT(list("fallback"),
              ElementsAre("[2001:db8::53]:53#RULES", "https://[2001:db8::53]/dns-query#RULES",
                          "tls://8.8.8.8:853#RULES"));
  EXPECT_THAT(list("default-nameserver"), ElementsAre("[2001:db8::54]:53"));
  EXPECT_THAT(list("proxy-server-nameserver"),
              ElementsAre("10.0.0.1#DIRECT", "9.9.9.9#DIRECT", kFirstDoh, kSecondDoh, _));
  EXPECT_EQ(keys_of(at("dns").at("nameserver-policy")).front(), "+.lan");
  EXPECT_EQ(policy("+.lan"), list("nameserver"));
  EXPECT_THAT(policy("a.example"), ElementsAre("8.8.8.8#PROXY"));
  EXPECT_EQ(at("dns").at("fallback-filter").at("domain").size(), std::size(kFallbackDomains) - 1);
  EXPECT_EQ(at("dns").at("fake-ip-range-v6"), "fc00::/18");
  EXPECT_EQ(at("hosts"), ordered(R"({"b.example":"192.0.2.3","a.example":"192.0.2.2"})"));
  EXPECT_FALSE(document.root.contains("profile"));
}

TEST_F(DnsTest, DirectDomainsGetRealAddressesFromDirectServers) {
  options.direct_domains = {"+.Corp.Example.", " ",    "own.example",   "router.lan",
                            "10.0.0.1",        "a..b", "corp*.example", "*.w.example"};
  options.dns_config = R"({"enabled":true,"fakeip_filter":["*.lan"]})";
  build();
  const TextList filter = list("fake-ip-filter");
  EXPECT_THAT(std::span(filter).subspan(27, 2), ElementsAre("+.corp.example", "+.own.example"));
  EXPECT_THAT(filter, Not(Contains("+.a..b")));
  EXPECT_THAT(policy("+.corp.example"), IsEmpty());

  options.dns_config = R"({"enabled":true,"servers":[{"address":"8.8.8.8"}],
    "nameserver_policy":[{"pattern":"+.own.example","server":"10.0.0.2"}]})";
  build();
  for (const char* pinned : {"+.corp.example", "+.w.example", "*.w.example", "time.*.com"}) {
    EXPECT_EQ(policy(pinned), list("nameserver")) << pinned;
  }
  for (const char* left : {"+.router.lan", "+.10.0.0.1", "+.a..b", "+.workgroup"}) {
    EXPECT_THAT(policy(left), IsEmpty()) << left;
  }
  EXPECT_THAT(policy("+.own.example"), ElementsAre("10.0.0.2#DIRECT"));
}

TEST_F(DnsTest, RepairsWhatIsCertainAndLeavesOutWhatTheEngineWouldRefuse) {
  options.dns_config = R"({"enabled":true,"mode":"FAKEIP","fakeip_range":"bogus",
    "fakeip_filter":["+.Example.com.", "", "a..b", "x.example..", "rule-set:geosite-cn"],
    "servers":[{"address":"bogus://1.1.1.1"},{"address":"223.5.5.5"},
               {"address":"Bogus://8.8.8.8","group":"fallback"},{"address":"8.8.4.4","proto":"tls"}],
    "proxy_server_nameservers":["bogus://9.9.9.9","tcp://119.29.29.29"],
    "nameserver_policy":[{"pattern":"+.a..b","server":"10.0.0.2"},
                         {"pattern":"+.Own.Example.","server":"10.0.0.3"},
                         {"pattern":"c.example","server":"bogus://10.0.0.4"}],
    "hosts":[{"domain":"h.example","ip":"h2.example"},{"domain":"i.example","ip":"192.0.2.9"}]})";
  const LogCapture log;
  build();
  EXPECT_EQ(at("dns").at("enhanced-mode"), "fake-ip");
  EXPECT_EQ(at("dns").at("fake-ip-range"), "198.18.0.0/16");
  const TextList filter = list("fake-ip-filter");
  EXPECT_THAT(filter, IsSupersetOf({"+.example.com", "rule-set:geosite-cn"}));
  for (const std::string& entry : filter) {
    EXPECT_FALSE(entry.empty() || entry.ends_with('.') || entry.contains("..")) << entry;
  }
  for (const char* key : {"nameserver", "fallback", "proxy-server-nameserver"}) {
    EXPECT_THAT(list(key), Each(Not(HasSubstr("ogus://")))) << key;
  }
  EXPECT_THAT(list("fallback"), ElementsAre("tls://8.8.4.4#RULES"));
  EXPECT_THAT(list("proxy-server-nameserver"), Contains("tcp://119.29.29.29#DIRECT"));
  EXPECT_THAT(policy("+.own.example"), ElementsAre("10.0.0.3#DIRECT"));
  EXPECT_FALSE(at("dns").at("nameserver-policy").contains("+.a..b"));
  EXPECT_FALSE(at("dns").at("nameserver-policy").contains("c.example"));
  EXPECT_EQ(at("hosts"), ordered(R"({"i.example":"192.0.2.9"})"));
  for (const char* logged : {"mode='FAKEIP'", "fakeip_range='bogus'", "'+.Example.com.' 归一为",
                             "'a..b'", "'x.example..'", "bogus://1.1.1.1", "Bogus://8.8.8.8",
                             "bogus://9.9.9.9", "'+.a..b'", "bogus://10.0.0.4", "ip=h2.example"}) {
    EXPECT_THAT(log.text(), HasSubstr(logged));
  }

  options.dns_config = R"({"enabled":true,"mode":"Redir-Host","fakeip_range":"fd00::/8"})";
  build();
  EXPECT_EQ(at("dns").at("enhanced-mode"), "redir-host");
  EXPECT_EQ(at("dns").at("fake-ip-range"), "198.18.0.0/16");
}

TEST_F(DnsTest, ReadsServersAndPolicyKeysAsTheEngineDoes) {
  options.dns_config = R"({"enabled":true,"fakeip_range":"198.18.0.0/30",
    "fakeip_filter":["+.geosite:no-such-code", "x.rule-set:nosuch"],
    "servers":[{"address":"1.1.1.1:abc"},{"address":"1.1.1.1 8.8.8.8"},{"address":"rcode://bogus"},
               {"address":"rcode://refused"},{"address":"https://[2001:db8::1]:8443/q"},
               {"address":"2001:db8::2"},{"address":"tls://2001:db8::3/q"},
               {"address":"1.1.1.1:53:53"},{"address":"[2001:db8::4]:53:53"}],
    "proxy_server_nameservers":["tls://2001:db8::5","udp://2001:db8::6:53"],
    "nameserver_policy":[{"pattern":"a.example, B.example,c..example","server":"10.0.0.2"},
                         {"pattern":"d.example","server":"https://2001:db8::7/dns-query"}]})";
  const LogCapture log;
  build();
  EXPECT_EQ(at("dns").at("fake-ip-range"), "198.18.0.0/16");
  EXPECT_THAT(list("fake-ip-filter"), Each(Not(HasSubstr(":"))));
  TextList servers = list("nameserver");
  append_all(servers, list("fallback"));
  EXPECT_THAT(servers, IsSupersetOf({"rcode://refused#RULES", "https://[2001:db8::1]:8443/q#RULES",
                                     "[2001:db8::2]#RULES", "tls://[2001:db8::3]/q#RULES"}));
  EXPECT_THAT(list("proxy-server-nameserver"),
              IsSupersetOf({"tls://[2001:db8::5]#DIRECT", "udp://[2001:db8::6:53]#DIRECT"}));
  EXPECT_THAT(policy("d.example"), ElementsAre("https://[2001:db8::7]/dns-query#RULES"));
  for (const char* refused : {"abc", "8.8.8.8", "bogus", ":53:53"}) {
    EXPECT_THAT(servers, Each(Not(HasSubstr(refused))));
  }
  EXPECT_THAT(policy("a.example,b.example"), ElementsAre("10.0.0.2#DIRECT"));
  for (const char* logged :
       {"上游地址 mihomo 无法解析，已丢弃: 1.1.1.1:abc", "1.1.1.1 8.8.8.8",
        "rcode 取值 mihomo 不认识，已丢弃: rcode://bogus", "fakeip_range='198.18.0.0/30'",
        "无法解析，已丢弃: 1.1.1.1:53:53", "'+.geosite:no-such-code'", "'c..example'"}) {
    EXPECT_THAT(log.text(), HasSubstr(logged));
  }
}

}  // namespace
}  // namespace nimbo
