#include "core/subscriptions/node_merge.h"

#include "base/text.h"
#include "subscription/parser.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

StandardNode node(std::string name, std::string_view server) {
  StandardNode made =
      SubscriptionParser::parse(fmt::format("trojan://p@{}:443#n", server))->front();
  made.name = std::move(name);
  made.subscription_id = "own";
  return made;
}

std::string merged(std::vector<StandardNode> nodes, std::vector<StandardNode> incoming,
                   DuplicateNodes duplicates) {
  merge_node_batch(nodes, std::move(incoming), duplicates);
  std::vector<std::string> names;
  for (const StandardNode& one : nodes) names.push_back(one.name);
  return join(names, " ");
}

TEST(NodeMerge, SettlesDuplicatesAsItIsTold) {
  const std::vector base{node("A", "a.test"), node("B", "b.test")};
  const std::vector incoming{node("A2", "a.test"), node("", "c.test"), node("C2", "c.test")};
  EXPECT_EQ(merged(base, incoming, DuplicateNodes::KeepBoth), "A B A2 c.test:443 C2");
  EXPECT_EQ(merged(base, incoming, DuplicateNodes::KeepExisting), "A B c.test:443");
  EXPECT_EQ(merged(base, incoming, DuplicateNodes::KeepIncoming), "B A2 c.test:443");
}

// Saved selections name these tags, so they must never change.
TEST(NodeMerge, TagsATakenOrReservedNameByTheNodesContent) {
  const StandardNode twin = node("A", "b.test");
  EXPECT_EQ(merged({node("A", "a.test")}, {twin, twin, node("PROXY", "b.test")},
                   DuplicateNodes::KeepBoth),
            "A A-1df7 A-1df7-2 PROXY-1df7");
}

}  // namespace
}  // namespace nimbo
