#include <gtest/gtest.h>

#include "base/json.h"
#include "core/health/alternatives.h"
#include "core/health/current_node_check.h"
#include "core/health/fastest_node.h"

namespace nimbo {
namespace {

using Names = std::vector<std::string>;

TEST(HealthDecisions, TheFirstOfTheFastestWinsUnlessThePreferredNodeIsListed) {
  const std::vector<SpeedTestResult> lines = {
      {"dead", false, std::nullopt}, {"slow", false, 90}, {"a", false, 40}, {"b", false, 40}};
  EXPECT_EQ(pick_fastest_result(lines), "a");
  EXPECT_EQ(pick_fastest_result(lines, "gone"), "a");
  EXPECT_EQ(pick_fastest_result(lines, "slow"), std::nullopt);
  EXPECT_EQ(pick_fastest_result(std::span(lines).first(1)), "dead");
}

TEST(HealthDecisions, ABatchConvergesAfterAWholeWaveWithALiveNode) {
  BatchDelayResult batch;
  batch.tested = 10;
  EXPECT_FALSE(batch.converged(10));
  batch.alive = {{"slow", 90}, {"a", 40}, {"b", 40}};
  EXPECT_TRUE(batch.converged(10));
  EXPECT_FALSE(batch.converged(11));
  EXPECT_EQ(batch.best()->name, "a");
}

TEST(HealthDecisions, CandidatesGoByHistoryThenInTurnsByRegion) {
  const Names members = {"dead", "DIRECT", "HK-1", "hk|2", "JP-1", "DE", "FR"};
  const Json proxies = Json::parse(R"({
      "HK-1": {"history": [{"delay": 0}]}, "hk|2": {}, "JP-1": {},
      "DE": {"history": [{"delay": 10}, {"delay": 300}]}, "FR": {"history": [{"delay": 150}]}})");
  EXPECT_EQ(order_candidates(members, "dead", proxies, nullptr),
            (Names{"FR", "DE", "HK-1", "JP-1", "hk|2"}));
}

TEST(HealthDecisions, ANoticeOffersThreeNodesAndPrefersThoseThatCostTheSame) {
  NodeRateLookup rates;
  rates.stated = {{"dead", 2}, {"a", 2}, {"b", 2}, {"dear", 3}};
  const NodeFaultNotice notice = compose_fault_notice(
      "dead", {{"a", 80}, {"unrated", 70}, {"dear", 50}, {"b", 60}}, rates, true);
  Names offered;
  for (const auto& alternative : notice.alternatives) offered.push_back(alternative.name);
  EXPECT_EQ(offered, (Names{"b", "a", "dear"}));
}

}  // namespace
}  // namespace nimbo
