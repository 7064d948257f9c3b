#include "base/format.h"
#include "base/text.h"
#include "config/document/interception.h"
#include "config/geo/geosite_codes.h"
#include "config/rules/rule_line.h"
#include "config/sample_config.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using namespace testing;

CustomExit wireguard_exit(std::string server = "198.51.100.1") {
  return {.server = std::move(server),
          .port = 2408,
          .exit_type = ExitType::WireGuard,
          .private_key = "c2VjcmV0",
          .local_address = {"172.16.0.2/32", "2001:db8::2/128"}};
}

TEST_F(ConfigTest, RootKeysKeepTheirOrder) {
  options.run_mode = RunMode::FakeIp;
  options.tun_pref = options.allow_lan = true;
  options.mixed_port.reset();
  options.dns_listen_port = 1053;
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("front")};
  options.engine_log_level = EngineLogLevel::Silent;
  options.controller_secret = "0123";
  inputs.extra_hosts = {{"a.example", "192.0.2.9"}};
  inputs.route_table = "eth0 00000000 0 0003 0 0 0 00000000";
  build();
  EXPECT_THAT(keys_of(document.root),
              ElementsAre("mixed-port", "allow-lan", "bind-address", "mode", "log-level", "ipv6",
                          "unified-delay", "external-controller", "secret", "geodata-mode",
                          "geo-auto-update", "geox-url", "dns", "proxies", "proxy-groups",
                          "rule-providers", "rules", "listeners", "hosts", "profile", "redir-port",
                          "tproxy-port", "find-process-mode", "interface-name", "tun", "sniffer"));
  EXPECT_EQ(at("mixed-port"), 2080);
  EXPECT_EQ(at("bind-address"), "*");
  EXPECT_EQ(at("log-level"), "warning");
  EXPECT_EQ(at("external-controller"), "127.0.0.1:9091");
  EXPECT_EQ(at("secret"), "0123");
  EXPECT_EQ(at("dns").at("listen"), "0.0.0.0:1053");
  EXPECT_EQ(at("tun").at("auto-detect-interface"), false);
  EXPECT_EQ(at("rule-providers").at("geoip-cn").at("path"), "./geoip-cn.mrs");
}

TEST_F(ConfigTest, TheRunModeChoosesTheInbounds) {
  const std::pair<RunMode, TextList> cases[] = {
      {RunMode::RedirHost, {"redir-port", "force-dns-mapping"}},
      {RunMode::FakeIp, {"redir-port", "tproxy-port"}},
      {RunMode::RedirHostTun, {"tun", "force-dns-mapping"}},
      {RunMode::FakeIpTun, {"tun"}},
      {RunMode::RedirHostMix, {"redir-port", "tun", "force-dns-mapping"}},
      {RunMode::FakeIpMix, {"redir-port", "tun"}},
  };
  for (const auto& [mode, expected] : cases) {
    options.run_mode = mode;
    build();
    TextList found;
    for (const char* key : {"redir-port", "tproxy-port", "tun", "force-dns-mapping"}) {
      if (document.root.contains(key) || at("sniffer").contains(key)) found.push_back(key);
    }
    EXPECT_EQ(found, expected) << to_string(mode);
  }
}

TEST(DefaultEgressInterface, IsTheCheapestDefaultRouteOutsideTunnels) {
  EXPECT_EQ(default_egress_interface("Iface Destination Gateway Flags RefCnt Use Metric Mask\n"
                                     "TUN0 00000000 0 0001 0 0 0 00000000\n"
                                     "down 00000000 0 000A 0 0 0 00000000\n"
                                     "half 00000000 0 0001 0 0 0 00000080\n"
                                     "eth2 00000000 0 0003 0 0 x 00000000\n"
                                     "eth1 00000000 0 0003 0 0 10 00000000\n"
                                     "eth0\t00000000\t0\t0003\t0\t0\t9\t00000000\n"
                                     "eth3 00000000 0 0003 0 0 9 00000000\n"),
            "eth0");
  EXPECT_EQ(default_egress_interface("eth0 00000000 0 0003 0 0 0"), std::nullopt);
}

TEST_F(ConfigTest, NodesGetUniqueStableNames) {
  nodes.clear();
  for (const char* name : {"HK", " HK\u3000", "HK-17d23", "HK", "HK", "PreProxy-PreProxy-JP", "",
                           "PROXY", "direct", "📺 流媒体"}) {
    nodes.push_back(sample_node(name));
  }
  build();
  EXPECT_THAT(names_in("proxies"),
              ElementsAre("HK", " HK\u3000", "HK-17d23", "HK-17d2", "HK-17d22", "JP-17d2",
                          "192.0.2.2:443", "PROXY-17d2", "direct-17d2", "📺 流媒体-17d2"));
}

TEST_F(ConfigTest, TheSelectedNodeLeadsOnlyTheMainGroup) {
  nodes.push_back(sample_node("bad", ShadowTlsProtocol{}));
  options.selected_node = "US";
  build();
  EXPECT_THAT(members_of("PROXY"), ElementsAre("US", "HK"));
  EXPECT_THAT(members_of("GLOBAL"), ElementsAre("PROXY", "DIRECT", "HK", "US"));
  EXPECT_THAT(members_of("🤖 AI 服务"), ElementsAre("PROXY", "DIRECT", "HK", "US"));

  options.selected_node = "bad";
  build();
  EXPECT_THAT(members_of("PROXY"), ElementsAre("HK", "US"));
}

TEST_F(ConfigTest, FailsWithNothingToConnectThrough) {
  nodes = {sample_node("bad", ShadowTlsProtocol{})};
  EXPECT_EQ(failure(), "没有有效的代理节点");
  options.pre_proxy_nodes = nodes;
  options.preproxy_port = 7000;
  EXPECT_THAT(failure(), StartsWith("前置代理节点全部构建失败且无订阅节点"));
  options.pre_proxy_nodes.clear();
  options.custom_exit = wireguard_exit();
  options.custom_exit->local_address = {"x"};
  EXPECT_THAT(failure(), HasSubstr("缺可用的 WireGuard 本地接口地址"));
  options.custom_exit->private_key.reset();
  EXPECT_EQ(failure(), "自定义出口「CUSTOM-EXIT-NODE」缺 WireGuard private-key，mihomo 无法加载");
}

TEST_F(ConfigTest, TheUdpOfTheRulesGoesThroughASocksExitAndNeverAroundAnHttpOne) {
  options.custom_exit = {.server = "e.example", .port = 80, .exit_type = ExitType::Socks5};
  build();
  EXPECT_EQ(outbound("CUSTOM-EXIT-NODE")["udp"], true);
  EXPECT_THAT(rules(), Each(Not(HasSubstr("udp"))));

  options.custom_exit->exit_type = ExitType::Http;
  inputs.remote_rules.docs.emplace_back("rules:\n  - IP-CIDR,192.0.2.0/24,CUSTOM-EXIT,no-resolve");
  build();
  EXPECT_FALSE(outbound("CUSTOM-EXIT-NODE").contains("udp"));
  const TextList all = rules();
  EXPECT_THAT(std::span(all).last(2), ElementsAre("NETWORK,udp,REJECT", "MATCH,CUSTOM-EXIT"));
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    const RuleLine rule = parse_rule_line(all[i + 1]);
    if (rule.policy != "CUSTOM-EXIT" || rule.type == "MATCH") continue;
    std::string condition = fmt::format("{},{}", rule.type, rule.value);
    for (const std::string_view option : rule.options) condition += fmt::format(",{}", option);
    EXPECT_EQ(all[i], fmt::format("AND,((NETWORK,udp),({})),REJECT", condition));
  }
  EXPECT_THAT(all, Contains("AND,((NETWORK,udp),(IP-CIDR,192.0.2.0/24,no-resolve)),REJECT"));
  EXPECT_THAT(all, Contains(StartsWith("AND,((NETWORK,udp),(DOMAIN-SUFFIX,")));
  EXPECT_THAT(all, Contains("RULE-SET,geosite-cn,DIRECT"));
}

TEST_F(ConfigTest, WarpModesChainInTheirOwnOrder) {
  // Its document keeps UDP out of it, so WARP's handshake cannot go through it.
  nodes.push_back(sample_node("QUIC-TCP-ONLY", TuicProtocol{}));
  nodes.back().extra = NodeExtra(Json{{"udp", false}});
  nodes.push_back(sample_node("QUIC", TuicProtocol{}));
  options.custom_exit = wireguard_exit("2001:db8::1");
  options.custom_exit2 = wireguard_exit();
  const LogCapture log;
  build();
  EXPECT_EQ(outbound("CUSTOM-EXIT-NODE"), ordered(R"({
      "name":"CUSTOM-EXIT-NODE","type":"wireguard","server":"2001:db8::1","port":2408,
      "private-key":"c2VjcmV0","ip":"172.16.0.2","ipv6":"2001:db8::2","mtu":1280,"udp":true,
      "persistent-keepalive":25,"dialer-proxy":"PROXY-UDP"})"));
  EXPECT_THAT(members_of("PROXY-UDP"), ElementsAre("QUIC"));
  EXPECT_EQ(rules().front(), "IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve");
  EXPECT_EQ(rules().back(), "MATCH,CUSTOM-EXIT");
  EXPECT_THAT(log.text(), AllOf(HasSubstr("完整配置"), Not(HasSubstr("c2VjcmV0"))));

  options.warp_mode = WarpMode::ProxyOverWarp;
  build();
  EXPECT_EQ(outbound("HK")["dialer-proxy"], "CUSTOM-EXIT-NODE");
  EXPECT_FALSE(outbound("CUSTOM-EXIT-NODE").contains("dialer-proxy"));
  EXPECT_EQ(rules().back(), "MATCH,PROXY");

  options.warp_mode = WarpMode::WarpInWarp;
  nodes.pop_back();
  build();
  EXPECT_EQ(outbound("CUSTOM-EXIT-NODE")["dialer-proxy"], "PROXY");
  EXPECT_EQ(outbound("CUSTOM-EXIT-NODE-2")["dialer-proxy"], "CUSTOM-EXIT-NODE");
  EXPECT_THAT(members_of("CUSTOM-EXIT"), ElementsAre("CUSTOM-EXIT-NODE-2"));
}

TEST_F(ConfigTest, AnExitThatCannotBeWrittenIsLeftOutAndTheNodesCarryTheTraffic) {
  const std::pair<std::string_view, CustomExit> cases[] = {
      {"的 private-key 不是合法 base64", {.exit_type = ExitType::WireGuard, .private_key = "a!"}},
      {"缺 WireGuard private-key", {.exit_type = ExitType::WireGuard}},
      {"缺可用的 WireGuard 本地接口地址",
       {.exit_type = ExitType::WireGuard, .private_key = "c2VjcmV0", .local_address = {"x"}}},
  };
  for (const auto& [reason, exit] : cases) {
    options.custom_exit = exit;
    const LogCapture log;
    build();
    EXPECT_THAT(names_in("proxies"), ElementsAre("HK", "US")) << reason;
    EXPECT_EQ(rules().back(), "MATCH,PROXY") << reason;
    EXPECT_THAT(log.text(), AllOf(HasSubstr("自定义出口无法写出，已略去"), HasSubstr(reason)));
  }

  options.custom_exit = wireguard_exit();
  options.custom_exit2 = wireguard_exit();
  options.custom_exit2->peer_public_key = "not base64";
  options.warp_mode = WarpMode::WarpInWarp;
  build();
  EXPECT_THAT(members_of("CUSTOM-EXIT"), ElementsAre("CUSTOM-EXIT-NODE"));
  EXPECT_EQ(rules().back(), "MATCH,CUSTOM-EXIT");
}

TEST_F(ConfigTest, APlainExitIgnoresTheSecondWarpAccount) {
  nodes.clear();
  options.custom_exit = {.server = "e.example", .port = 80, .username = "u"};
  options.custom_exit2 = wireguard_exit();
  options.warp_mode = WarpMode::WarpInWarp;
  build();
  EXPECT_EQ(at("proxies"), ordered(R"([{"name":"CUSTOM-EXIT-NODE","type":"http",
                                       "server":"e.example","port":80,"username":"u"}])"));
  EXPECT_THAT(members_of("CUSTOM-EXIT"), ElementsAre("CUSTOM-EXIT-NODE"));
  EXPECT_THAT(members_of("PROXY"), ElementsAre("DIRECT"));
}

TEST_F(ConfigTest, NodesThatTheEngineRefusedAreLeftOut) {
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("one"), sample_node("two")};
  options.left_out.nodes = {"US", "two"};
  const LogCapture log;
  build();
  EXPECT_THAT(names_in("proxies"), ElementsAre("HK", "one"));
  EXPECT_THAT(log.text(), AllOf(HasSubstr("跳过节点 name=US"), HasSubstr("跳过前置代理节点 two")));
}

// Nodes that wait for the engine's verdict are no refusal: one line says how many, whatever their
// number.
TEST_F(ConfigTest, NodesThatWaitForTheEnginesVerdictStayOutUnderOneLine) {
  nodes.push_back(sample_node("JP"));
  options.left_out.nodes = {"US"};
  options.left_out.pending_nodes = {"HK"};
  const LogCapture log;
  build();
  EXPECT_THAT(names_in("proxies"), ElementsAre("JP"));
  EXPECT_THAT(members_of("PROXY"), ElementsAre("JP"));
  EXPECT_THAT(log.text(),
              AllOf(HasSubstr("跳过节点 name=US"), Not(HasSubstr("name=HK")),
                    HasSubstr("1 个节点待引擎判定，暂不写入"), HasSubstr("共跳过 1 / 3 节点")));
}

// A node that its document reaches through another keeps that one's id, whatever its name.
TEST_F(ConfigTest, ANodeGoesThroughItsHopUnderTheHopsNameWhenTheHopIsWrittenAndTheHopsEnd) {
  const auto node = [](std::string name, std::string_view hop = "") {
    StandardNode made = sample_node(name);
    made.id = "id-" + name;
    if (!hop.empty()) made.extra = NodeExtra(Json{{kDialerNodeKey, fmt::format("id-{}", hop)}});
    return made;
  };
  // The hop's name is taken, so it is written under another.
  nodes = {node("HK", "hop"),        node("HK"), node("hop", "far"),       node("far"),
           node("to-refused", "US"), node("US"), node("loop-a", "loop-b"), node("loop-b", "loop-a"),
           node("lost", "gone")};
  nodes[3].name = "HK";
  options.left_out.nodes = {"US"};
  options.custom_exit = wireguard_exit();
  options.warp_mode = WarpMode::ProxyOverWarp;
  const LogCapture log;
  build();
  const std::string far = names_in("proxies").at(3);
  EXPECT_NE(far, "HK");
  const std::pair<std::string_view, std::string> kHops[] = {
      {"HK", "hop"},
      {"hop", far},
      {far, "CUSTOM-EXIT-NODE"},
      {"to-refused", "CUSTOM-EXIT-NODE"},
      {"loop-a", "CUSTOM-EXIT-NODE"},
      {"lost", "CUSTOM-EXIT-NODE"},
  };
  for (const auto& [name, hop] : kHops) EXPECT_EQ(outbound(name)["dialer-proxy"], hop) << name;
  EXPECT_EQ(split(log.text(), "要经由的节点不在配置中或与之成环").size() - 1, 4) << log.text();
}

TEST_F(ConfigTest, PreProxyNodesGetAListener) {
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("HK"), sample_node("PROXY"),
                             sample_node("bad", ShadowTlsProtocol{})};
  build();
  EXPECT_FALSE(document.root.contains("listeners"));

  options.pre_proxy_nodes.push_back(sample_node("one"));
  build();
  EXPECT_EQ(at("listeners"), ordered(R"([{"name":"preproxy-in","type":"mixed",
                                         "listen":"127.0.0.1","port":7000,"proxy":"one"}])"));

  options.pre_proxy_nodes.push_back(sample_node("two"));
  build();
  EXPECT_EQ(at("listeners")[0]["proxy"], "PreProxy-Auto");
  EXPECT_THAT(members_of("PreProxy-Auto"), ElementsAre("one", "two"));
  EXPECT_THAT(members_of("GLOBAL"), Not(Contains("one")));
}

TEST_F(ConfigTest, RulesAndDnsKeysForGeoDataThatTheEngineLacksAreLeftOut) {
  ASSERT_FALSE(embedded_geosite_codes().empty());
  const std::string known = *embedded_geosite_codes().begin();
  inputs.rule_document = parse_json(fmt::format(R"({{"rules":[{{"outbound":"direct",
      "geosite":["{}","no-such-code"]}}]}})",
                                                to_ascii_upper(known)))
                             .value();
  inputs.remote_rules.docs.emplace_back(R"(rules:
  - IP-ASN,13335,DIRECT
  - AND,((NETWORK,udp),(GEOSITE,no-such-code)),REJECT
  - DOMAIN,kept.example,DIRECT)");
  options.dns_config = fmt::format(R"({{"enabled":true,"nameserver_policy":[
      {{"pattern":"geosite:no-such-code","server":"223.5.5.5"}},
      {{"pattern":"geosite:{}","server":"223.5.5.5"}},
      {{"pattern":"rule-set:nosuch","server":"223.5.5.5"}}],
      "fakeip_filter":["geosite:no-such-code","rule-set:geosite-cn"]}})",
                                   known);
  inputs.asn_db = [] { return false; };
  const LogCapture log;
  build();
  const TextList all = rules();
  EXPECT_THAT(all, Contains("GEOSITE," + to_ascii_upper(known) + ",DIRECT"));
  EXPECT_THAT(all, Contains("DOMAIN,kept.example,DIRECT"));
  EXPECT_THAT(all, Each(Not(AnyOf(HasSubstr("no-such-code"), HasSubstr("IP-ASN")))));
  EXPECT_THAT(keys_of(at("dns").at("nameserver-policy")),
              AllOf(Contains("geosite:" + known), Not(Contains("geosite:no-such-code")),
                    Not(Contains("rule-set:nosuch"))));
  EXPECT_THAT(at("dns").at("fake-ip-filter").get<TextList>(),
              AllOf(Contains("rule-set:geosite-cn"), Not(Contains("geosite:no-such-code"))));
  for (const char* logged : {"rule=GEOSITE,no-such-code,DIRECT 原因=geosite.dat 无 no-such-code",
                             "rule=IP-ASN,13335,DIRECT 原因=ASN.mmdb 不在位", "key=rule-set:nosuch",
                             "entry=geosite:no-such-code"}) {
    EXPECT_THAT(log.text(), HasSubstr(logged));
  }

  // Asking may mean a download: once for all the rules that need it, never without one.
  int asked = 0;
  inputs.asn_db = [&] { return ++asked > 0; };
  inputs.remote_rules.docs.back().body += "\n  - SRC-IP-ASN,13335,DIRECT";
  build();
  EXPECT_THAT(rules(), IsSupersetOf({"IP-ASN,13335,DIRECT", "SRC-IP-ASN,13335,DIRECT"}));
  EXPECT_EQ(asked, 1);
  inputs.remote_rules.docs.clear();
  build();
  EXPECT_EQ(asked, 1);
}

TEST_F(ConfigTest, TheUsersRulesComeBeforeTheBuiltInOnes) {
  options.proxy_udp = options.block_ads = false;
  options.direct_domains = {"corp.example", "a,b"};
  inputs.rule_document = parse_json(R"({"rules":[
      {"_label":"Telegram","outbound":"proxy","domain_suffix":["t.me","mine.example"]},
      {"outbound":" Direct","port":[443," 8443 ",true,"1-2-3"],"geoip":["CN"],"domain":["a,b",""],
       "ip_cidr":["2001:db8::/32","192.0.2.1","x/8"],"ip_port":["192.0.2.1:22","192.0.2.1"]},
      {"outbound":"BLOCK","rule_set":["geoip-cn","missing"]}]})")
                             .value();
  build();
  TextList found = rules();
  found.erase(found.begin() + 10, found.begin() + 19);  // The IP-check sites.
  EXPECT_THAT(
      found,
      ElementsAre("NETWORK,UDP,DIRECT", "DOMAIN-SUFFIX,corp.example,DIRECT",
                  "DOMAIN-SUFFIX,mine.example,📲 Telegram",
                  "IP-CIDR6,2001:db8::/32,DIRECT,no-resolve",
                  "IP-CIDR,192.0.2.1/32,DIRECT,no-resolve", "GEOIP,CN,DIRECT,no-resolve",
                  "DST-PORT,443,DIRECT", "DST-PORT,8443,DIRECT",
                  "AND,((IP-CIDR,192.0.2.1/32),(DST-PORT,22)),DIRECT", "RULE-SET,geoip-cn,REJECT",
                  "DOMAIN-SUFFIX,t.me,📲 Telegram", "RULE-SET,geosite-cn,DIRECT",
                  "RULE-SET,geoip-cn,DIRECT", "GEOIP,private,DIRECT,no-resolve", "MATCH,PROXY"));
}

TEST_F(ConfigTest, ALabelThatCannotNameAGroupUsesTheMainTarget) {
  nodes.push_back(sample_node("📂 node"));
  inputs.rule_document = Json::object();
  for (const char* label : {"work", "📂 work", "a,b", "blank\u3000", "node", "Google 中国服务 IP"}) {
    inputs.rule_document["rules"].push_back({{"_label", label}, {"domain", Json::array({"x"})}});
  }
  build();
  EXPECT_THAT(names_in("proxy-groups"), ElementsAre("PROXY", "📂 work", "GLOBAL"));
  EXPECT_EQ(rules().front(), "DOMAIN,x,📂 work");
  EXPECT_THAT(rules(), Contains("DOMAIN,x,PROXY").Times(5));
}

}  // namespace
}  // namespace nimbo
