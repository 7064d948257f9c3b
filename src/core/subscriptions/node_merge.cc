#include "core/subscriptions/node_merge.h"

#include <algorithm>
#include <unordered_set>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "node/identity.h"

namespace nimbo {
namespace {

using TextSet = std::unordered_set<std::string>;

constexpr const char* kPolicyNames[] = {"DIRECT",     "REJECT", "REJECT-DROP", "PASS",
                                        "COMPATIBLE", "GLOBAL", "PROXY",       "direct",
                                        "block",      "proxy",  "dns-out"};

constexpr std::string_view kInfoNodeMarkers[] = {
    "剩余流量", "距离下次重置", "套餐到期", "过期时间", "官网",    "邮箱",    "客服",
    "订阅到期", "重置",         "expire",   "traffic",  "http://", "https://"};

bool is_filtered(std::string_view name, const NodePostProcessing& how) {
  const std::string lower = to_lower(name);
  if (how.drop_info_nodes && contains_any(lower, kInfoNodeMarkers)) return true;
  return std::ranges::any_of(how.name_blocklist, [&](const std::string& fragment) {
    return !fragment.empty() && lower.contains(fragment);
  });
}

TextSet node_key_set(std::span<const StandardNode> nodes) {
  TextSet keys;
  for (const StandardNode& node : nodes) keys.insert(node_dedup_key(node));
  return keys;
}

std::string free_name(const StandardNode& node, const TextSet& taken) {
  const std::string name =
      node.name.empty() ? fmt::format("{}:{}", node.server, node.port) : node.name;
  if (!taken.contains(name)) return name;

  const uint64_t hash =
      siphash13(node.subscription_id.value_or("") + '\xFF' + node_dedup_key(node) + '\xFF');
  const std::string tagged = fmt::format("{}-{:04x}", name, hash & 0xFFFF);
  std::string candidate = tagged;
  for (unsigned n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}-{}", tagged, n);
  return candidate;
}

}  // namespace

std::vector<StandardNode> post_process_nodes(std::vector<StandardNode> nodes,
                                             const NodePostProcessing& how) {
  std::erase_if(nodes, [&](const StandardNode& node) { return is_filtered(node.name, how); });
  if (how.max_nodes != 0 && nodes.size() > how.max_nodes) nodes.resize(how.max_nodes);
  for (StandardNode& node : nodes) {
    node.name.insert(0, how.name_prefix);
    if (!how.subscription_id.empty()) node.subscription_id = how.subscription_id;
  }
  return nodes;
}

void merge_node_batch(std::vector<StandardNode>& nodes, std::vector<StandardNode> incoming,
                      DuplicateNodes duplicates) {
  if (incoming.empty()) return;
  if (duplicates == DuplicateNodes::KeepIncoming) {
    const TextSet winners = node_key_set(incoming);
    std::erase_if(nodes,
                  [&](const StandardNode& node) { return winners.contains(node_dedup_key(node)); });
  }
  const bool dedupe = duplicates != DuplicateNodes::KeepBoth;
  TextSet keys = dedupe ? node_key_set(nodes) : TextSet();
  TextSet taken(std::begin(kPolicyNames), std::end(kPolicyNames));
  for (const StandardNode& node : nodes) taken.insert(node.name);

  for (StandardNode& node : incoming) {
    if (dedupe && !keys.insert(node_dedup_key(node)).second) continue;
    node.name = free_name(node, taken);
    taken.insert(node.name);
    nodes.push_back(std::move(node));
  }
}

}  // namespace nimbo
