#include "core/engine_control/refusals.h"

#include <map>

#include "base/text.h"
#include "config/text_list.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using namespace testing;

// The document that the engine refused, as the generator writes one.
constexpr std::string_view kConfig = R"(
proxies:
  - {name: hy2, type: hysteria2}
  - {name: "x 1", type: ss}
proxy-groups:
  - {name: PROXY, type: select, proxies: [hy2, "x 1"]}
  - {name: "G: 2", type: load-balance, proxies: [hy2]}
rules: ['DOMAIN,a.example,PROXY', 'DSCP,64,DIRECT', 'MATCH,PROXY']
sub-rules:
  list: ['MATCH,DIRECT', 'AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT']
listeners: [{name: preproxy-in, port: 7000}]
hosts: {a.example: 192.0.2.1, b.example: [192.0.2.2, not-an-ip]}
)";

// The words of the pinned engine, each left out as what the reader of the event log sees.
TEST(Refusals, LeaveOutWhatTheEnginesReasonNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"proxy 1: ss 198.51.100.7:8388 cipher: rc4 initialize error: unknown method: rc4",
       "节点「x 1」"},
      {"proxy 0: unknown obfs type: gecko", "节点「hy2」"},
      {"proxy [x 1] dialer-proxy [gone] not found", "节点「x 1」"},
      {"proxy [hy2] has circular dialer-proxy dependency", "节点「hy2」"},
      {"proxy group[1]: unsupported strategy: bogus", "策略组「G: 2」"},
      {"proxy group[7]: G: 2: 'nosuch' not found", "策略组「G: 2」"},
      {"ProxyGroup G: 2: cannot parse 'interval' as int: strconv.ParseInt: parsing \"5m\"",
       "策略组「G: 2」"},
      {"rules[1] [DSCP,64,DIRECT] error: DSCP couldn't be negative or exceed 63",
       "规则「DSCP,64,DIRECT」"},
      {"sub-rules[list][1] [AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT] error: x",
       "规则「AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT」"},
      {"listener 0: invalid range: bogus", "入站「preproxy-in」"},
      {"not-an-ip is not a valid value", "hosts 条目「b.example」"},
      // Nothing of the document: the least important layer goes.
      {"proxy 2: out of the list", "自定义 DNS 设置"},
      {"proxy hy2 is the duplicate name", "自定义 DNS 设置"},
      {"proxy [gone] dialer-proxy [hy2] not found", "自定义 DNS 设置"},
      {"DNS NameServer[0] format error: parse \"tls://1.1.1.1:abc\": invalid port",
       "自定义 DNS 设置"},
      {"invalid domain", "自定义 DNS 设置"},
      {"unsupported behavior type: bogus", "自定义 DNS 设置"},
  };
  for (const auto& [reason, what] : cases) {
    LeftOutParts left_out;
    const std::optional<LeftOut> left = leave_out_refused(reason, kConfig, left_out);
    ASSERT_TRUE(left) << reason;
    EXPECT_EQ(left->what, what) << reason;
    EXPECT_EQ(left->reason, reason);
  }
}

TEST(Refusals, ThenTheLayersOneByOneAndThenNothing) {
  LeftOutParts left_out;
  std::vector<std::string> told;
  while (const auto left = leave_out_refused("proxy 1: x", kConfig, left_out))
    told.push_back(left->what);
  EXPECT_THAT(told, ElementsAre("节点「x 1」", "自定义 DNS 设置", "远程规则的策略组模板",
                                "远程规则与规则集", "自定义规则与直连域名"));
  EXPECT_EQ(left_out, (LeftOutParts{.nodes = {"x 1"},
                                    .dns_settings = true,
                                    .templates = true,
                                    .remote_rules = true,
                                    .user_rules = true}));
}

TEST(Refusals, TheReasonComesFromTheControllersAnswerAndLosesItsSecrets) {
  EXPECT_EQ(refusal_reason(R"( {"message":"proxy 0: x"} )"), "proxy 0: x");
  EXPECT_EQ(refusal_reason("{\"message\":\"cut"), "{\"message\":\"cut");
  LeftOutParts left_out;
  const auto left =
      leave_out_refused("DNS NameServer[0] format error: https://u:pw@dns.example/q", "", left_out);
  EXPECT_THAT(left->reason, Not(HasSubstr("pw")));
}

/// An engine that refuses each of its odd items, one at a time, as the pinned one does.
class SettleTest : public testing::Test {
 protected:
  // Nodes named "odd…" are refused by their place; a document with "layer" by nothing it names.
  std::optional<std::string> make(const GeneratorOptions& options) const {
    std::string config = "proxies:\n";
    for (const std::string& name : nodes) {
      if (!is_listed(options.left_out.nodes, name))
        config += fmt::format("  - {{name: {}}}\n", name);
    }
    if (odd_layer && !options.left_out.templates) config += "# layer\n";
    return config;
  }

  std::optional<std::string> judge(const std::string& config) {
    ++judged[config];
    const std::vector<std::string_view> lines = split(config, '\n');
    for (size_t at = 1; at < lines.size(); ++at) {
      if (lines[at].contains("odd")) return fmt::format("proxy {}: odd", at - 1);
    }
    if (config.contains("layer")) return R"({"message":"invalid domain"})";
    return std::nullopt;
  }

  Result<std::string, std::string> settle(Millis budget = 10s) {
    return settle_document(
        *make(options), options, [&](const auto& chosen) { return make(chosen); },
        [&](const std::string& config) { return judge(config); }, Clock::now() + budget,
        [&](const LeftOut& left) { told.push_back(left.what); });
  }

  std::vector<std::string> nodes;
  bool odd_layer = false;
  GeneratorOptions options;
  std::map<std::string, int> judged;
  std::vector<std::string> told;
};

TEST_F(SettleTest, KOddItemsCostKPlusOneJudgementsEachOfADocumentNeverSeenBefore) {
  for (const size_t odd : {0, 1, 2, 5}) {
    nodes = {"good"};
    for (size_t n = 0; n < odd; ++n) nodes.insert(nodes.begin() + n, fmt::format("odd{}", n));
    options = {};
    judged.clear();
    told.clear();
    const auto settled = settle();
    ASSERT_TRUE(settled) << odd;
    EXPECT_EQ(*settled, "proxies:\n  - {name: good}\n");
    EXPECT_EQ(judged.size(), odd + 1);
    EXPECT_THAT(judged, Each(Pair(_, 1)));
    EXPECT_EQ(told.size(), odd);
    EXPECT_EQ(options.left_out.nodes.size(), odd);
  }
}

TEST_F(SettleTest, ALayerThatChangesNothingCostsNoJudgement) {
  nodes = {"odd", "good"};
  odd_layer = true;
  ASSERT_TRUE(settle());
  // The DNS settings are not in these documents: leaving them out makes no new one.
  EXPECT_THAT(told, ElementsAre("节点「odd」", "远程规则的策略组模板"));
  EXPECT_EQ(judged.size(), 3);
}

TEST_F(SettleTest, StopsWithTheReasonWhenNothingMoreMayGoOrTheTimeIsUp) {
  nodes = {"good"};
  const auto refuse_all = [&](const std::string&) { return std::optional<std::string>("what"); };
  const auto nothing_left = settle_document(
      *make(options), options, [&](const auto& chosen) { return make(chosen); }, refuse_all,
      Clock::now() + 10s, nullptr);
  EXPECT_EQ(nothing_left.error(), "what");

  nodes = {"odd0", "odd1", "odd2", "good"};
  options = {};
  const auto late = settle(0ms);
  EXPECT_EQ(late.error(), "proxy 0: odd");
  EXPECT_EQ(judged.size(), 1);
}

}  // namespace
}  // namespace nimbo
