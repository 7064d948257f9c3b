#include "core/remote_rules/operator_rules.h"

#include "core/settings/app_settings.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using testing::Pair;
using testing::UnorderedElementsAre;

const ClashRulesUrl kHigh{.mode = "merge", .priority = "high"};
const ClashRulesUrl kLow{.mode = "merge", .priority = "low"};
const ClashRulesUrl kReplacing{.mode = "replace", .priority = "low"};

constexpr char kFirst[] = R"(
rules: [a, b, 7]
sub-rules: {s: [x]}
proxy-groups:
  - {name: Ads, type: select, proxies: [Block]}
  - {name: Block, type: select, proxies: [REJECT, DIRECT]}
)";
constexpr char kSecond[] = R"(
rules: [b, c, c]
sub-rules: {t: [y]}
proxy-groups: [{name: Ads, type: select, proxies: [DIRECT]}]
)";

TEST(OperatorRules, HighRulesLeadAndTheEarlierSourceWins) {
  OperatorRules rules;
  rules.add(kLow, kFirst);
  rules.add(kHigh, kSecond);
  const RemoteRuleDoc doc = rules.compose().value();
  EXPECT_EQ(doc.body, R"({"rules":["c","a","b"],"sub-rules":{"s":["x"]}})");
  EXPECT_EQ(doc.strategy, RemoteRuleMode::Merge);
  EXPECT_EQ(doc.group_template->groups.size(), 2);
  EXPECT_THAT(doc.group_template->default_targets,
              UnorderedElementsAre(Pair("Ads", "REJECT"), Pair("Block", "REJECT")));
}

TEST(OperatorRules, AReplacingSourceDropsAllBeforeIt) {
  OperatorRules rules;
  rules.add(kHigh, kFirst);
  rules.add(kReplacing, "rules: [b]");
  rules.add(kHigh, "rules: [a, b]");
  const RemoteRuleDoc doc = rules.compose().value();
  EXPECT_EQ(doc.body, R"({"rules":["b","a"]})");
  EXPECT_EQ(doc.strategy, RemoteRuleMode::ReplaceAll);
  EXPECT_TRUE(doc.group_template->groups.empty() && doc.group_template->default_targets.empty());
}

TEST(OperatorRules, WithoutRulesOnlyAReplacingTemplateGivesADocument) {
  OperatorRules rules;
  rules.add(kReplacing, std::nullopt);
  rules.add(kReplacing, "payload: [a.example]");
  rules.add(kHigh, "rules: []");
  EXPECT_FALSE(rules.compose());
  rules.add(kReplacing, "rules: []");
  EXPECT_EQ(rules.compose().value().body, R"({"rules":[]})");
}

}  // namespace
}  // namespace nimbo
