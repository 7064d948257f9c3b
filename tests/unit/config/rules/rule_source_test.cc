#include "config/rules/rule_source.h"

#include "base/format.h"
#include "config/rules/rule_line.h"
#include "config/sample_config.h"

namespace nimbo {
namespace {

using namespace testing;

TEST(RuleLine, FindsThePolicyBehindNestedCommas) {
  EXPECT_EQ(rule_line_policy("AND,((DOMAIN,a),(NOT,((DST-PORT,1)))), Go :) "), "Go :)");
  EXPECT_EQ(rule_line_policy("DOMAIN-REGEX,^a{1,3}\\($,P"), "P");
  EXPECT_EQ(rule_line_policy("IP-CIDR,10.0.0.0/8,P,no-resolve"), "P");
  EXPECT_EQ(rule_line_policy("final,P,dns-failed"), "P");
  EXPECT_EQ(rule_line_policy("IP-CIDR,10.0.0.0/8,no-resolve"), std::nullopt);
}

TEST(RuleLine, KnowsWhatTheEngineRefuses) {
  std::string deep = "DOMAIN,a";
  for (int i = 0; i < 100; ++i) deep = "NOT,((" + deep + "))";
  for (const char* line : {"",
                           "USER-AGENT,x,P",
                           "DOMAIN,,P",
                           "DOMAIN,\xFF,P",
                           "IP-CIDR,10.0.0.1,P",
                           "DST-PORT,+80,P",
                           "NETWORK,icmp,P",
                           "AND,(),P",
                           "AND,((DOMAIN,a),P",
                           "OR,((MATCH,a)),P",
                           "NOT,((DOMAIN,a),(DOMAIN,b)),P",
                           deep.c_str(),
                           "DSCP,64,P",
                           "DSCP,ef,P",
                           "DSCP,1-64,P",
                           "IN-TYPE,BOGUS,P",
                           "IN-TYPE,HTTP/MIXED,P",
                           "DOMAIN-REGEX,([,P",
                           "PROCESS-NAME-REGEX,a(,P",
                           "DOMAIN-WILDCARD,*.a.example,P",
                           "SRC-IP-CIDR,10.0.0.0/99,P",
                           "SRC-PORT,http,P",
                           "AND,((DOMAIN,a.example),(DSCP,99)),P",
                           "OR,((IN-TYPE,BOGUS)),P",
                           "NOT,((DOMAIN-REGEX,[)),P",
                           "SUB-RULE,(DSCP,64),list",
                           "DOMAIN-REGEX,(?P<n>a),P",
                           "DOMAIN-REGEX,\\Q.\\E,P",
                           "PROCESS-NAME-REGEX,a++,P"}) {
    EXPECT_FALSE(rule_conditions(parse_rule_line(line))) << line;
  }
  for (const char* line : {"DSCP,63,P", "DSCP,0-10/46,P", "IN-TYPE,socks/Tun/INNER,P",
                           "DOMAIN-REGEX,^a{1,3}\\.example$,P", "DOMAIN-REGEX,(?i)^ex,P",
                           "SUB-RULE,(IN-TYPE,HTTP),list",
                           // RE2 lacks these; the engine's own compiler takes them.
                           "DOMAIN-REGEX,^a{1,3}\\.(?=b)example$,P", "DOMAIN-REGEX,(a)\\1,P",
                           "PROCESS-NAME-REGEX,(?<!x)y\\z,P", "DOMAIN-REGEX,a\\\\Q,P"}) {
    EXPECT_TRUE(rule_conditions(parse_rule_line(line))) << line;
  }
}

TEST(RuleSource, TellsTheFormatsApart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \n", "unknown unknown 0"},
      {"<html>\nexample.com\n</html>", "unknown unknown 0"},
      {"Not Found.\nFinal\nv1.2\n404: sorry", "unknown unknown 0"},
      {R"({"error":"example.com"})", "unknown unknown 0"},
      {R"({"route":{"rules":[]},"dns":{}})", "unknown singbox 0"},
      {R"({"version":1,"rules":[{"domain":["a.example"]}]})", "unknown singbox 0"},
      {R"({"rules":[]})", "clashConfig clash 0"},
      {R"({"rules":["MATCH,\ud83d\ude80"]})", "clashConfig clash 1 policy"},
      {"dns: {enable: true}", "clashConfig clash 0"},
      {"rules:\n- AND,((SRC-IP-ASN,1)),P\n- DOMAIN,a,b: c", "clashConfig clash 1 policy asn"},
      {"\xEF\xBB\xBFpayload:\n- '+.a.example'\n- IP-ASN,1", "rulePayload agnostic 2 asn"},
      {"# \xFF\r\na.example\r\nDOMAIN,b,REJECT", "plainList agnostic 2 policy"},
  };
  for (const auto& [body, expected] : cases) {
    const ClassifiedSource source = classify_remote_source(body, RuleAction::Proxy);
    EXPECT_EQ(
        fmt::format("{} {} {}{}{}", source_format_name(source.format),
                    source_engine_name(source.engine), source.rules_in_doc,
                    source.carries_policy ? " policy" : "", source.requires_asn ? " asn" : ""),
        expected)
        << body;
    EXPECT_EQ(doc_rules_list(source).has_value(), !expected.starts_with("unknown")) << body;
  }
}

TEST(RuleSource, TurnsAListIntoRules) {
  const ClassifiedSource source = classify_remote_source(
      "// a.example\n; b.example\n+.cn\n.c.example # why\n192.0.2.1\n2001:db8::/32\n"
      "ip-cidr, 10.0.0.0/8, no-resolve\nDOMAIN,d.example,DIRECT\nURL-REGEX,x\n10.0.0.999",
      RuleAction::Reject);
  EXPECT_THAT(yaml_to_json(*doc_rules_list(source))["rules"].get<TextList>(),
              ElementsAre("DOMAIN-SUFFIX,cn,REJECT", "DOMAIN-SUFFIX,c.example,REJECT",
                          "IP-CIDR,192.0.2.1/32,REJECT,no-resolve",
                          "IP-CIDR6,2001:db8::/32,REJECT,no-resolve",
                          "IP-CIDR,10.0.0.0/8,REJECT,no-resolve", "DOMAIN,d.example,DIRECT"));
}

TEST(RuleSource, ReadsNoSourceOverItsLimits) {
  const auto repeated = [](std::string_view text, size_t times) {
    std::string body;
    for (size_t n = 0; n < times; ++n) body += text;
    return body;
  };
  const std::pair<std::string, bool> cases[] = {
      {repeated("a.example\n", kMaxRuleSourceValues), false},
      {repeated("a.example\n", kMaxRuleSourceValues + 1), true},
      {"payload:\n" + repeated("- a.example\n", kMaxRuleSourceValues + 1), true},
      {"[" + repeated("{},", kMaxRuleSourceValues) + "{}]", false},
      {"[" + repeated("{},", 2 * kMaxRuleSourceValues) + "{}]", true},
      {repeated("# a comment that is long enough to pass the limit in bytes\n", 150'000), true},
  };
  for (const auto& [body, over] : cases) {
    const ClassifiedSource source = classify_remote_source(body, RuleAction::Proxy);
    EXPECT_EQ(source.over_limits, over) << body.substr(0, 40) << " " << body.size();
    EXPECT_TRUE(!over || !doc_rules_list(source)) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace nimbo
