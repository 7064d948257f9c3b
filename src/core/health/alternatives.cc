#include "core/health/alternatives.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "core/groups/group_members.h"
#include "core/groups/node_meta.h"
#include "node/labels.h"

namespace nimbo {
namespace {

constexpr size_t kOfferedAlternatives = 3;

std::string name_prefix(std::string_view name) {
  return to_ascii_lower(trim(name.substr(0, std::min(name.find("｜"), name.find_first_of("|-")))));
}

/// Deals out turns: the n-th name with a prefix comes after all names that were an earlier one.
class PrefixTurns {
 public:
  /// The round, and the prefix's place within a round.
  std::pair<size_t, size_t> next(std::string_view name) {
    auto& turn = turns_.try_emplace(name_prefix(name), 0, turns_.size()).first->second;
    return {turn.first++, turn.second};
  }

 private:
  std::map<std::string, std::pair<size_t, size_t>> turns_;
};

struct Candidate {
  bool rate_differs = false;
  bool unseen = false;
  uint32_t delay_ms = 0;
  std::pair<size_t, size_t> turn{};
  std::string_view name;

  auto rank() const { return std::tuple(rate_differs, unseen, delay_ms, turn); }
};

}  // namespace

std::optional<double> NodeRateLookup::lookup_node_rate(const std::string& name) const {
  const auto rate = stated.find(name);
  return rate_from_node_name(rate == stated.end() ? std::nullopt : std::optional(rate->second),
                             name);
}

bool NodeRateLookup::same_rate(const std::string& a, const std::string& b) const {
  const std::optional<double> first = lookup_node_rate(a);
  const std::optional<double> second = lookup_node_rate(b);
  return first && second ? std::abs(*first - *second) < 1e-9 : !first && !second;
}

std::vector<std::string> order_candidates(std::span<const std::string> members,
                                          const std::string& dead, const Json& proxies,
                                          const NodeRateLookup* rates) {
  std::vector<Candidate> candidates;
  PrefixTurns turns;
  for (const std::string& name : members) {
    if (name == dead || is_special_group_member(name)) continue;
    const std::optional<uint32_t> delay = last_history_delay(member(proxies, name));
    Candidate& candidate = candidates.emplace_back(Candidate{
        .rate_differs = rates && !rates->same_rate(name, dead),
        .unseen = !delay,
        .delay_ms = delay.value_or(0),
        .name = name,
    });
    if (!delay) candidate.turn = turns.next(name);
  }
  std::ranges::stable_sort(candidates, {}, &Candidate::rank);

  std::vector<std::string> names;
  for (const Candidate& candidate : candidates) names.emplace_back(candidate.name);
  return names;
}

NodeFaultNotice compose_fault_notice(const std::string& dead, std::vector<LiveNode> alive,
                                     const NodeRateLookup& rates, bool show_rates) {
  const auto rate_text = [&](const std::string& name) -> std::optional<std::string> {
    const std::optional<double> rate = rates.lookup_node_rate(name);
    if (!show_rates || !rate) return std::nullopt;
    return format_node_rate(*rate);
  };
  std::ranges::stable_sort(alive, {}, [&](const LiveNode& node) {
    return std::pair(!rates.same_rate(node.name, dead), node.delay_ms);
  });
  alive.resize(std::min(alive.size(), kOfferedAlternatives));

  NodeFaultNotice notice{
      .node = dead, .display = strip_flag_emoji(dead), .rate_text = rate_text(dead)};
  for (const auto& [name, delay_ms] : alive)
    notice.alternatives.push_back({name, strip_flag_emoji(name), rate_text(name), delay_ms});
  return notice;
}

}  // namespace nimbo
