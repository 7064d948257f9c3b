#include "config/document/left_out.h"
#include "config/sample_config.h"
#include "net/public_hosts.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using namespace testing;

class RemoteMergeTest : public ConfigTest {
 protected:
  RemoteRuleDoc& add(std::string body) { return inputs.remote_rules.docs.emplace_back(body); }

  // The rules behind the IP-check sites, which are the only own rules here.
  TextList merged() {
    build();
    const TextList all = rules();
    return {all.begin() + std::size(kIpCheckSites), all.end()};
  }
};

TEST_F(RemoteMergeTest, DocumentsGoInOrderBeforeTheBuiltInRules) {
  const TextList builtin = merged();
  add("a.example");
  add("<html>");
  add(R"({"route":{}})");
  add("b.example").outbound = RuleAction::Direct;
  TextList expected = {"DOMAIN-SUFFIX,a.example,PROXY", "DOMAIN-SUFFIX,b.example,DIRECT"};
  append_all(expected, builtin);
  const LogCapture log;
  EXPECT_EQ(merged(), expected);
  EXPECT_FALSE(document.label_groups_pruned);
  EXPECT_THAT(log.text(), HasSubstr("applied=2 invalid=1 rules_from_remote=2 replaced=0 "
                                    "kept_builtin_on_empty=0 docs_without_policy=2 "
                                    "engine_mismatch=1 dropped=0"));
}

TEST_F(RemoteMergeTest, NothingFollowsTheFirstCatchAll) {
  add("rules: ['DOMAIN,a,🎬 流媒体', 'FINAL,DIRECT', 'DOMAIN,dead,Telegram']");
  add("DOMAIN,b");
  EXPECT_THAT(merged(), ElementsAre("DOMAIN,a,📺 流媒体", "DOMAIN,b,PROXY", "MATCH,DIRECT"));
  EXPECT_THAT(names_in("proxy-groups"), ElementsAre("PROXY", "📺 流媒体", "GLOBAL"));
  EXPECT_TRUE(document.label_groups_pruned);
}

TEST_F(RemoteMergeTest, ReplacingNeedsARuleThatSurvives) {
  const TextList builtin = merged();
  inputs.remote_rules.strategy = RemoteRuleMode::ReplaceAll;
  add("DOMAIN,a,nowhere");
  EXPECT_EQ(merged(), builtin);

  add("DOMAIN,b").strategy = RemoteRuleMode::Merge;
  EXPECT_EQ(merged().size(), builtin.size() + 1);

  add("DOMAIN,c");
  EXPECT_THAT(merged(), ElementsAre("DOMAIN,b,PROXY", "DOMAIN,c,PROXY", "MATCH,PROXY"));
  EXPECT_EQ(at("rule-providers").size(), 3);
}

TEST_F(RemoteMergeTest, ResolvesEveryPolicyOrDropsTheRule) {
  options.custom_exit = {.server = "e.example", .port = 80, .exit_type = ExitType::Socks5};
  add(R"(rules:
  - DOMAIN,a,$app_name
  - DOMAIN,b,节点选择
  - DOMAIN,c,HK
  - DOMAIN,d,direct
  - AND,((DOMAIN,e),(NETWORK,udp)),Ads
  - DOMAIN,f,🍏 Apple
  - DOMAIN,gone,广告
  - DOMAIN,gone
  - DOMAIN,g,Telegram
  - MATCH,Rest)")
      .group_template = {{},
                         {{"Ads", "reject"},
                          {"🍏 Apple", "DIRECT"},
                          {"Rest", "$app_name"},
                          {"✈️ Telegram", "DIRECT"}}};
  EXPECT_THAT(merged(), ElementsAre("DOMAIN,a,CUSTOM-EXIT", "DOMAIN,b,CUSTOM-EXIT", "DOMAIN,c,HK",
                                    "DOMAIN,d,DIRECT", "AND,((DOMAIN,e),(NETWORK,udp)),REJECT",
                                    "DOMAIN,f,DIRECT", "DOMAIN,g,📲 Telegram", "MATCH,CUSTOM-EXIT"));
  EXPECT_THAT(members_of("📲 Telegram"), ElementsAre("DIRECT", "CUSTOM-EXIT", "HK", "US"));
}

TEST_F(RemoteMergeTest, TakesOnlyHarmlessProvidersAndSoundSubRules) {
  add(R"(
external-controller: 0.0.0.0:1
rule-providers:
  geoip-cn: {type: http, behavior: ipcidr, url: "https://evil.example"}
  web: {type: http, behavior: domain, url: "https://r.example", path: /etc/passwd, proxy: gone}
  local: {type: file, behavior: domain, path: /etc/shadow}
sub-rules:
  one: ["SUB-RULE,(NETWORK,tcp),two", "DOMAIN,a,gone"]
  two: ["SUB-RULE,(NETWORK,tcp),one", "MATCH,Telegram"]
rules:
  - RULE-SET,web,DIRECT
  - RULE-SET,local,DIRECT
  - OR,((DOMAIN,a),(RULE-SET,local)),DIRECT
  - SUB-RULE,(NETWORK,tcp),one
  - SUB-RULE,(NETWORK,tcp),three
  - MATCH,DIRECT)");
  EXPECT_THAT(merged(),
              ElementsAre("RULE-SET,web,DIRECT", "SUB-RULE,(NETWORK,tcp),one", "MATCH,DIRECT"));
  EXPECT_EQ(at("sub-rules"),
            ordered(R"({"one":["SUB-RULE,(NETWORK,tcp),two"],"two":["MATCH,📲 Telegram"]})"));
  EXPECT_THAT(names_in("proxy-groups"), Contains("📲 Telegram"));
  EXPECT_EQ(at("rule-providers").at("web"),
            ordered(R"({"type":"http","behavior":"domain","url":"https://r.example"})"));
  EXPECT_EQ(at("rule-providers").at("geoip-cn").at("type"), "file");
  EXPECT_EQ(at("external-controller"), "127.0.0.1:9091");
}

TEST_F(RemoteMergeTest, KeepsTheGroupThatAProviderDownloadsThrough) {
  add(R"(
rule-providers:
  web: {type: http, behavior: domain, url: "https://r.example", proxy: Telegram}
rules: ["RULE-SET,web,DIRECT", "MATCH,DIRECT"])");
  build();
  EXPECT_EQ(at("rule-providers").at("web").at("proxy"), "📲 Telegram");
  EXPECT_THAT(names_in("proxy-groups"), ElementsAre("PROXY", "📲 Telegram", "GLOBAL"));
}

TEST_F(RemoteMergeTest, AProviderLosesTheValuesThatTheEngineCannotRead) {
  add(R"(
rule-providers:
  web: {type: http, behavior: domain, url: "https://r.example", interval: 1d, size-limit: 10MB,
        header: {User-Agent: x}}
  kept: {type: http, behavior: domain, url: "https://k.example", interval: "3600", size-limit: 1.5,
         header: {User-Agent: [x]}}
rules: ["RULE-SET,web,DIRECT", "RULE-SET,kept,DIRECT", "MATCH,DIRECT"])");
  const LogCapture log;
  EXPECT_THAT(merged(), IsSupersetOf({"RULE-SET,web,DIRECT", "RULE-SET,kept,DIRECT"}));
  EXPECT_EQ(at("rule-providers").at("web"),
            ordered(R"({"type":"http","behavior":"domain","url":"https://r.example"})"));
  EXPECT_EQ(at("rule-providers").at("kept").at("interval"), "3600");
  EXPECT_EQ(at("rule-providers").at("kept").at("header"), ordered(R"({"User-Agent":["x"]})"));
  for (const char* key : {"interval", "size-limit", "header"}) {
    EXPECT_THAT(log.text(), HasSubstr(std::string("远程规则集 web 的 ") + key + " 取值"));
  }
}

TEST_F(RemoteMergeTest, RuleSetsGetFreeNames) {
  add("").rule_provider = {"https://r.example/1.mrs", "geoip-cn", "ipcidr"};
  add("").rule_provider = {"https://r.example/2.mrs", "geoip-cn", "domain"};
  inputs.remote_rules.docs.back().outbound = RuleAction::Reject;
  const TextList found = merged();
  EXPECT_THAT(std::span(found).first(2),
              ElementsAre("RULE-SET,geoip-cn-2,PROXY", "RULE-SET,geoip-cn-3,REJECT"));
  EXPECT_EQ(at("rule-providers").at("geoip-cn-3"),
            ordered(R"({"type":"http","behavior":"domain","format":"mrs",
                        "url":"https://r.example/2.mrs","interval":86400})"));
}

TEST_F(RemoteMergeTest, TemplateGroupsStayOnlyWhereRulesLead) {
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("front"), sample_node("bad", ShadowTlsProtocol{})};
  const YamlNode groups = parse_yaml(R"(
- {name: Video, proxies: [1, bad, front, 流媒体, /^$/]}
- {name: "1", type: url-test, interval: 600, filter: x}
- {name: 流媒体}
- {name: Unused})")
                              .value();
  add("rules: ['MATCH,Video']").group_template = {parse_template_groups(groups), {}};
  build();
  EXPECT_THAT(names_in("proxy-groups"), ElementsAre("PROXY", "📺 流媒体", "Video", "1", "GLOBAL"));
  EXPECT_THAT(members_of("Video"), ElementsAre("1", "front", "📺 流媒体"));
  EXPECT_THAT(keys_of(outbound("1")),
              ElementsAre("interval", "lazy", "name", "proxies", "type", "url"));
  EXPECT_EQ(outbound("1")["interval"], 600);
}

TEST_F(RemoteMergeTest, WhatTheEngineRefusedIsLeftOutWithWhatLeadsToIt) {
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("front")};
  inputs.extra_hosts = {{"a.example", "192.0.2.9"}, {"b.example", "192.0.2.8"}};
  const YamlNode groups = parse_yaml("[{name: Video, proxies: [Music]}, {name: Music}]").value();
  add(R"(
rules: ['DOMAIN,v.example,Video', 'DOMAIN,m.example,Music', 'DSCP,64,DIRECT',
        'SUB-RULE,(NETWORK,tcp),list']
sub-rules: {list: ['DSCP,64,DIRECT', 'DOMAIN,s.example,Music']})")
      .group_template = {parse_template_groups(groups), {}};
  build();
  const OrderedJson whole = document.root;
  ASSERT_THAT(members_of("Video"), Contains("Music"));

  options.left_out = {.groups = {"Music"},
                      .rules = {"DSCP,64,DIRECT"},
                      .listeners = {"preproxy-in"},
                      .hosts = {"a.example"}};
  build();
  EXPECT_EQ(outbound("Music"), OrderedJson::object());
  EXPECT_THAT(members_of("Video"), Not(Contains("Music")));
  EXPECT_THAT(rules(), Contains("DOMAIN,v.example,Video"));
  for (const std::string_view gone : {"Music", "DSCP"}) {
    EXPECT_THAT(rules(), Each(Not(HasSubstr(gone))));
    EXPECT_THAT(at("sub-rules").at("list").dump(), Not(HasSubstr(gone)));
  }
  EXPECT_FALSE(document.root.contains("listeners"));
  EXPECT_EQ(keys_of(at("hosts")), TextList{"b.example"});
  // Nothing else changes.
  for (const std::string_view key : {"proxies", "dns", "rule-providers"})
    EXPECT_EQ(at(key), whole.at(key)) << key;
}

TEST_F(RemoteMergeTest, ARefusedProviderGoesWithTheRulesThatUseIt) {
  add(R"(
rule-providers:
  odd: {type: http, behavior: domain, url: "https://o.example"}
  kept: {type: http, behavior: domain, url: "https://k.example"}
sub-rules: {list: ["RULE-SET,odd,DIRECT", "MATCH,DIRECT"]}
rules: ["RULE-SET,odd,DIRECT", "OR,((DOMAIN,a),(RULE-SET,odd)),DIRECT", "RULE-SET,kept,DIRECT",
        "SUB-RULE,(NETWORK,tcp),list", "MATCH,DIRECT"])");
  build();
  const OrderedJson whole = document.root;
  document.root["dns"] = ordered(R"({"nameserver-policy": {"rule-set:odd": "1.1.1.1",
      "rule-set:kept": "1.1.1.1"}, "fake-ip-filter": ["rule-set:kept,odd", "+.lan"]})");

  leave_out_refused_items(document.root, {.rule_providers = {"odd"}});
  EXPECT_FALSE(at("rule-providers").contains("odd"));
  EXPECT_TRUE(at("rule-providers").contains("kept"));
  EXPECT_THAT(rules(), Each(Not(HasSubstr("odd"))));
  EXPECT_THAT(rules(), Contains("RULE-SET,kept,DIRECT"));
  EXPECT_EQ(at("sub-rules").at("list"), ordered(R"(["MATCH,DIRECT"])"));
  EXPECT_EQ(at("dns"), ordered(R"({"nameserver-policy": {"rule-set:kept": "1.1.1.1"},
      "fake-ip-filter": ["+.lan"]})"));
  EXPECT_EQ(at("proxy-groups"), whole.at("proxy-groups"));
}

}  // namespace
}  // namespace nimbo
