#include "core/engine_control/refusal_probes.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/process_share.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/text_list.h"
#include "engine/config_test.h"
#include "engine/judging_engine.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr size_t kMaxWorkers = 16;
/// What one judgement takes of the engine, and for each node of its document: a tiny document
/// took 31 MB, and 3,000 nodes up to 58 MB.
constexpr uint64_t kJudgementBytes = 32 * kMiB;
constexpr uint64_t kBytesPerNode = 9 * 1024;
/// The first pass over the nodes behind a refused one: a list with one odd node costs this many
/// probes, and two processors share them.
constexpr size_t kFirstPass = 2;
/// Within the engine's working directory: the judging engine's own.
constexpr std::string_view kJudgeFolder = "judge";

uint64_t judgement_bytes(size_t nodes) { return kJudgementBytes + nodes * kBytesPerNode; }

/// Judgements at once may take half of what the router has free: the running engine, dnsmasq and
/// the rest want theirs.
std::optional<uint64_t> judgement_budget(const ProcessShare& share) {
  return share.available_memory.transform([](uint64_t free) { return free / 2; });
}

std::string node_reason(size_t at, std::string_view message) {
  return fmt::format("proxy {}: {}", at, message);
}

struct Probed {
  size_t at;  ///< In the list of nodes.
  const WrittenNode* node;
};

/// A document of nodes alone: a segment's, and behind them the nodes that they dial through. The
/// engine checks what each node dials through once it has read them all, so the segment's nodes
/// are counted as in a probe of them alone.
struct Probe {
  std::string config;
  std::vector<size_t> written;  ///< The segment's nodes that it holds, by their place in it.
  std::vector<const WrittenNode*> hops;
};

/// Judges nodes in segments, each whole, on parallel probes. The engine stops at the first node
/// that it refuses, so a refusal that names node p of a segment takes the p before it, and the next
/// segment begins behind it. A judgement costs a process start and the engine's reading of the
/// whole segment, so a segment's length follows the gaps between the odd nodes found: it doubles
/// after a segment taken whole and comes back to twice the gap after a refusal. Each worker goes
/// through a region of its own; one that has none takes the back half of the largest that is left.
/// Every verdict is recorded as it comes.
class SegmentJudging {
 public:
  SegmentJudging(std::span<const Probed> nodes, const NodeHops& hops, const SettleJudges& judges,
                 Instant deadline)
      : nodes_(nodes), hops_(hops), judges_(judges), deadline_(deadline) {}

  /// A refusal that names no node of a segment splits it in halves, down to the node; else the
  /// segment is left unjudged.
  bool halve_unnamed = false;
  /// The first probe holds every node, where no refusal has said yet where an odd one is.
  bool one_first_probe = false;
  /// The nodes that the whole document took before its first odd one, and that one.
  size_t first_gap = 1;
  FirstProbe first = FirstProbe::All;

  std::vector<OddItem> run() {
    const ProcessShare share = process_share();
    budget_ = judgement_budget(share);
    const size_t pieces = one_first_probe ? 1 : std::clamp<size_t>(share.processors, 1, kFirstPass);
    for (size_t piece = 0; piece < pieces; ++piece)
      add_region(nodes_.size() * piece / pieces, nodes_.size() * (piece + 1) / pieces);
    gap_ = std::max<size_t>(first_gap, 1);
    if (first == FirstProbe::ByGap) length_ = 2 * gap_;
    const size_t workers = std::min(share.processors, kMaxWorkers);
    for_each_parallel(workers, workers, {}, [&](size_t) { work(); });
    return std::move(odd_);
  }

  size_t judgements() const { return judgements_; }

 private:
  struct Region {
    size_t begin;  ///< The first node not judged.
    size_t end;
    size_t judging = 0;  ///< Nodes from `begin` on that a probe judges now.
    bool owned = false;
  };

  void add_region(size_t begin, size_t end) {
    if (begin < end) regions_.push_back({begin, end});
  }

  /// A region for a worker that has none: one that nobody goes through, else the back half of
  /// the largest, if that holds a few segments.
  std::optional<size_t> claim() {
    for (size_t at = 0; at < regions_.size(); ++at) {
      if (!regions_[at].owned && regions_[at].begin < regions_[at].end) {
        regions_[at].owned = true;
        return at;
      }
    }
    std::optional<size_t> largest;
    const auto left = [&](size_t at) {
      return regions_[at].end - regions_[at].begin - regions_[at].judging;
    };
    for (size_t at = 0; at < regions_.size(); ++at) {
      if (!largest || left(at) > left(*largest)) largest = at;
    }
    if (!largest || left(*largest) < 4 * std::min(length_, nodes_.size())) return std::nullopt;
    const size_t end = regions_[*largest].end;
    const size_t middle = end - left(*largest) / 2;
    regions_[*largest].end = middle;
    regions_.push_back({middle, end, 0, true});
    return regions_.size() - 1;
  }

  /// The next segment of the worker's region `mine`, claiming one where it has none; nothing once
  /// all is judged, the deadline has passed, or a probe could not be asked.
  std::optional<size_t> take(std::unique_lock<std::mutex>& lock, std::optional<size_t>& mine) {
    for (;;) {
      if (given_up_ || Clock::now() >= deadline_) return std::nullopt;
      if (mine && regions_[*mine].begin == regions_[*mine].end) {
        regions_[*mine].owned = false;
        mine.reset();
      }
      if (!mine) mine = claim();
      if (mine) {
        Region& region = regions_[*mine];
        const size_t length = std::min(length_, region.end - region.begin);
        const uint64_t bytes = judgement_bytes(length);
        // One judgement always runs, however large.
        if (running_ == 0 || !budget_ || reserved_ + bytes <= *budget_) {
          region.judging = length;
          ++running_;
          reserved_ += bytes;
          return *mine;
        }
      }
      if (running_ == 0) return std::nullopt;
      changed_.wait_until(lock, deadline_);
    }
  }

  void work() {
    std::optional<size_t> mine;
    std::unique_lock lock(mutex_);
    while (take(lock, mine)) {
      const size_t begin = regions_[*mine].begin;
      const std::span<const Probed> nodes = nodes_.subspan(begin, regions_[*mine].judging);
      const Probe probe = probe_of(nodes);
      lock.unlock();
      // A segment whose nodes all wait for the whole document asks nothing of the engine.
      const bool asks = !probe.written.empty();
      const std::optional<std::string> refusal =
          asks ? judges_.node_probe()(probe.config, deadline_) : std::nullopt;
      lock.lock();
      --running_;
      reserved_ -= judgement_bytes(nodes.size());
      judgements_ += asks;
      regions_[*mine].judging = 0;
      regions_[*mine].begin = begin + judged(*mine, nodes, probe, refusal);
      changed_.notify_all();
    }
    if (mine) regions_[*mine].owned = false;
    changed_.notify_all();
  }

  /// The probe of `nodes`, with what they dial through. A node whose hops no probe can carry
  /// waits for the whole document. Under the lock.
  Probe probe_of(std::span<const Probed> nodes) const {
    std::unordered_set<std::string_view> held;
    for (const Probed& node : nodes) held.insert(node.node->name);
    // Thousands of nodes may dial through one exit: each hop is looked up once.
    std::unordered_map<const WrittenNode*, bool> refused;
    const auto is_refused = [&](const WrittenNode* hop) {
      const auto [known, fresh] = refused.try_emplace(hop, refused_hops_.contains(hop));
      if (fresh && judges_.verdicts) {
        const std::optional<NodeVerdict> verdict = judges_.verdicts->node(hop->content);
        known->second = known->second || (verdict && *verdict);
      }
      return known->second;
    };
    std::unordered_set<const WrittenNode*> carried;
    Probe probe;
    probe.config = "{\"proxies\":[";
    for (size_t n = 0; n < nodes.size(); ++n) {
      const std::optional<std::vector<const WrittenNode*>> chain = hops_.chain(*nodes[n].node);
      if (!chain || std::ranges::any_of(*chain, is_refused)) continue;
      probe.config += (probe.written.empty() ? "" : ",") + nodes[n].node->content;
      probe.written.push_back(n);
      for (const WrittenNode* hop : *chain) {
        if (!held.contains(hop->name) && carried.insert(hop).second) probe.hops.push_back(hop);
      }
    }
    for (const WrittenNode* hop : probe.hops) probe.config += "," + hop->content;
    probe.config += "]}";
    return probe;
  }

  /// Takes what the engine said of the `probe` of `nodes`, at the head of region `at`; gives how
  /// many nodes of the region it leaves behind. Under the lock.
  size_t judged(size_t at, std::span<const Probed> nodes, const Probe& probe,
                const std::optional<std::string>& refusal) {
    if (!refusal) {
      for (const size_t n : probe.written) record(*nodes[n].node, {});
      for (const WrittenNode* hop : probe.hops) record(*hop, {});
      gap_ = std::max(gap_, nodes.size());
      if (length_ != kWhole) length_ = std::max(length_, 2 * nodes.size());
      return nodes.size();
    }
    const std::string reason = refusal_reason(*refusal);
    if (reason == kUndecided) {
      given_up_ = true;
      return 0;
    }
    auto named = numbered_refusal(reason, "proxy ");
    if (named && named->first >= probe.written.size()) {
      const size_t hop = named->first - probe.written.size();
      if (hop < probe.hops.size()) return refused_hop(*probe.hops[hop], named->second);
      named.reset();  // No node of this probe.
    }
    if (!named && names_missing_dialer(reason)) {
      LOG_WARN(
          kLog,
          "[NimboCore] 节点探测缺少节点的前置跳板，不作判定，这 {} 个节点留给整份配置 reason={}",
          nodes.size(), redact_text(reason));
      return nodes.size();
    }
    if (!named && !halve_unnamed) {
      LOG_WARN(kLog, "[NimboCore] 节点探测得到不点名的拒绝，这 {} 个节点留给整份配置 reason={}",
               nodes.size(), redact_text(reason));
      return nodes.size();
    }
    if (!named && nodes.size() > 1) {
      // The region ends at the first half; the second, and what followed, wait for a worker.
      const size_t begin = regions_[at].begin;
      const size_t middle = begin + nodes.size() / 2;
      add_region(middle, begin + nodes.size());
      add_region(begin + nodes.size(), regions_[at].end);
      regions_[at].end = middle;
      return 0;
    }
    // Unnamed, the segment is a single node.
    const size_t taken = probe.written[named ? named->first : 0];
    for (const size_t n : probe.written) {
      if (n < taken) record(*nodes[n].node, {});
    }
    const Probed& refused = nodes[taken];
    const std::string message = redact_text(named ? named->second : reason);
    record(*refused.node, message);
    odd_.push_back({refused.at, refused.node->name, node_reason(refused.at, message)});
    if (named) {
      // Half the last gap seen and half this one, rounded up.
      gap_ = (gap_ + taken + 2) / 2;
      length_ = 2 * gap_;
    }
    return taken + 1;
  }

  /// A node that the probe carried for the segment's nodes to dial through, refused: its verdict
  /// is the engine's, given with its own hops. The segment is probed again without the nodes that
  /// dial through it, which would go with their hop and are written without it.
  size_t refused_hop(const WrittenNode& hop, std::string_view message) {
    LOG_WARN(kLog, "[NimboCore] 探测所带的前置跳板节点为引擎拒绝 节点={}", redact_text(hop.name));
    record(hop, redact_text(message));
    refused_hops_.insert(&hop);
    return 0;
  }

  void record(const WrittenNode& node, NodeVerdict verdict) {
    if (judges_.verdicts) judges_.verdicts->record_node(node.content, std::move(verdict));
  }

  static constexpr size_t kWhole = SIZE_MAX;

  const std::span<const Probed> nodes_;
  const NodeHops& hops_;
  const SettleJudges& judges_;
  const Instant deadline_;
  std::optional<uint64_t> budget_;
  std::mutex mutex_;  ///< Guards all below.
  std::condition_variable changed_;
  std::vector<Region> regions_;
  size_t running_ = 0;
  uint64_t reserved_ = 0;   ///< Of the budget, by the judgements that run.
  size_t length_ = kWhole;  ///< Of the next segment.
  size_t gap_ = 1;          ///< Between odd nodes, as lately seen.
  bool given_up_ = false;
  /// Refused where a probe carried them: where no verdicts are kept, this alone remembers it.
  std::unordered_set<const WrittenNode*> refused_hops_;
  size_t judgements_ = 0;
  std::vector<OddItem> odd_;
};

/// The `nodes` that the verdicts have not judged, from `from` on; those that they refused go to
/// `odd`.
std::vector<Probed> unjudged(std::span<const WrittenNode> nodes, size_t from,
                             const SettleJudges& judges, std::vector<OddItem>& odd) {
  std::vector<Probed> unknown;
  for (size_t at = from; at < nodes.size(); ++at) {
    const std::optional<NodeVerdict> known =
        judges.verdicts ? judges.verdicts->node(nodes[at].content) : std::nullopt;
    if (!known) {
      unknown.push_back({at, &nodes[at]});
    } else if (*known) {
      odd.push_back({at, nodes[at].name, node_reason(at, **known)});
    }
  }
  return unknown;
}

}  // namespace

DocumentJudge engine_probe(std::string binary, std::string work_dir, std::stop_token stop) {
  return [binary = std::move(binary), work_dir = std::move(work_dir), stop = std::move(stop)](
             const std::string& config, Instant deadline) -> std::optional<std::string> {
    if (Clock::now() >= deadline || stop.stop_requested() || !is_regular_file(binary))
      return std::string(kUndecided);
    ConfigTest test = test_engine_config(binary, work_dir, config, time_until(deadline), stop);
    if (!test.heard) return std::string(kUndecided);
    return std::move(test.refusal);
  };
}

std::optional<std::pair<size_t, std::string_view>> numbered_refusal(std::string_view reason,
                                                                    std::string_view key) {
  const auto rest = strip_prefix(reason, key);
  const auto parts = rest ? split_once(*rest, ": ") : std::nullopt;
  const auto at = parts ? parse_digits<size_t>(parts->first) : std::nullopt;
  if (!at) return std::nullopt;
  return std::pair(*at, parts->second);
}

std::optional<std::string> item_name(const YamlNode& item) {
  return item["name"].as_string().transform(
      [](std::string_view name) { return std::string(name); });
}

std::string node_content(const YamlNode& node) { return dump_json(yaml_to_ordered_json(node)); }

std::vector<WrittenNode> written_nodes(std::span<const YamlNode> proxies) {
  std::vector<WrittenNode> nodes;
  nodes.reserve(proxies.size());
  for (const YamlNode& node : proxies) {
    nodes.push_back({item_name(node).value_or(""), node_content(node),
                     std::string(node["dialer-proxy"].as_string().value_or(""))});
  }
  return nodes;
}

DocumentJudge node_probe(std::string binary, std::string work_dir, ProgressBound ready,
                         std::stop_token stop) {
  // Started by the first document that comes, under the lock, which the others wait for; given up
  // once it has ended.
  struct Judge {
    std::mutex mutex;
    bool tried = false;
    std::shared_ptr<JudgingEngine> engine;
  };
  const auto judge = std::make_shared<Judge>();
  const auto engine_for = [=](Instant deadline) {
    const std::lock_guard lock(judge->mutex);
    if (!std::exchange(judge->tried, true) && is_regular_file(binary)) {
      const Millis left = time_until(deadline);
      judge->engine = JudgingEngine::start(
          binary, join_path(work_dir, kJudgeFolder),
          {std::min(ready.patience, left), std::min(ready.ceiling, left)}, stop);
    }
    return judge->engine;
  };
  const auto forget = [=](const std::shared_ptr<JudgingEngine>& gone) {
    const std::lock_guard lock(judge->mutex);
    if (judge->engine != gone) return;
    LOG_WARN(kLog, "[NimboCore] 判定引擎已退出，其余节点逐份预检");
    judge->engine.reset();
  };
  DocumentJudge test = engine_probe(binary, work_dir, stop);
  return [=, test = std::move(test)](const std::string& config,
                                     Instant deadline) -> std::optional<std::string> {
    if (Clock::now() >= deadline || stop.stop_requested()) return std::string(kUndecided);
    if (const std::shared_ptr<JudgingEngine> engine = engine_for(deadline)) {
      if (std::optional<ConfigTest> verdict = engine->judge(config, deadline, stop))
        return std::move(verdict->refusal);
      if (engine->ended()) forget(engine);
    }
    return test(config, deadline);
  };
}

size_t judgements_at_once(const ProcessShare& share, size_t nodes) {
  size_t workers = std::min(share.processors, kMaxWorkers);
  if (const std::optional<uint64_t> budget = judgement_budget(share))
    workers = std::min<size_t>(workers, *budget / judgement_bytes(nodes));
  return std::max<size_t>(workers, 1);
}

std::vector<OddItem> odd_nodes(std::span<const WrittenNode> nodes, size_t refused,
                               std::string_view message, const SettleJudges& judges,
                               Instant deadline, FirstProbe first,
                               std::span<const WrittenNode> document) {
  std::vector<OddItem> odd;
  if (refused >= nodes.size()) return odd;
  const std::string shown = redact_text(message);
  odd.push_back({refused, nodes[refused].name, node_reason(refused, shown)});
  if (!judges.verdicts || !judges.node_probe()) return odd;

  judges.verdicts->record_node(nodes[refused].content, shown);
  for (const WrittenNode& taken : nodes.first(refused))
    judges.verdicts->record_node(taken.content, {});
  const std::vector<Probed> unknown = unjudged(nodes, refused + 1, judges, odd);
  const NodeHops hops(document.empty() ? nodes : document);
  SegmentJudging judging(unknown, hops, judges, deadline);
  judging.first_gap = refused + 1;
  judging.first = first;
  std::ranges::move(judging.run(), std::back_inserter(odd));
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] 逐段判定引擎拒绝之后的节点 探测={} 判定={} 拒绝={}", unknown.size(),
           judging.judgements(), odd.size());
  return odd;
}

namespace {

/// The `nodes` that no verdict covers, in segments that are halved where a refusal names none.
std::vector<OddItem> judge_in_halves(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                     Instant deadline, std::span<const WrittenNode> document,
                                     bool one_first_probe, std::string_view said) {
  std::vector<OddItem> odd;
  if (!judges.node_probe()) return odd;
  const std::vector<Probed> unknown = unjudged(nodes, 0, judges, odd);
  const NodeHops hops(document.empty() ? nodes : document);
  SegmentJudging judging(unknown, hops, judges, deadline);
  judging.halve_unnamed = true;
  judging.one_first_probe = one_first_probe;
  std::ranges::move(judging.run(), std::back_inserter(odd));
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] {} 探测={} 判定={} 拒绝={}", said, unknown.size(),
           judging.judgements(), odd.size());
  return odd;
}

}  // namespace

std::vector<OddItem> nodes_refused_unnamed(std::span<const WrittenNode> nodes,
                                           const SettleJudges& judges, Instant deadline,
                                           std::span<const WrittenNode> document) {
  return judge_in_halves(nodes, judges, deadline, document, false,
                         "引擎的理由未点名，对半探测节点");
}

std::vector<OddItem> judge_nodes(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                 Instant deadline, std::span<const WrittenNode> document) {
  return judge_in_halves(nodes, judges, deadline, document, true, "逐段判定节点");
}

NodeHops::NodeHops(std::span<const WrittenNode> document) {
  by_name_.reserve(document.size());
  for (const WrittenNode& node : document) add(node);
}

std::optional<std::vector<const WrittenNode*>> NodeHops::chain(const WrittenNode& node) const {
  std::vector<const WrittenNode*> hops;
  for (std::string_view name = node.dialer; !name.empty();) {
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::nullopt;
    // A loop of hops, which the engine refuses in its own words.
    if (found->second == &node || std::ranges::find(hops, found->second) != hops.end()) break;
    hops.push_back(found->second);
    name = found->second->dialer;
  }
  return hops;
}

std::vector<WrittenNode> dialed_through(std::span<const WrittenNode* const> nodes,
                                        std::span<const WrittenNode> document) {
  const NodeHops index(document);
  std::unordered_set<const WrittenNode*> reached;
  for (const WrittenNode* node : nodes) {
    if (const auto hops = index.chain(*node)) reached.insert(hops->begin(), hops->end());
  }
  std::vector<WrittenNode> hops;
  for (const WrittenNode& node : document) {
    if (reached.contains(&node)) hops.push_back(node);
  }
  return hops;
}

namespace {

std::vector<std::string> names_of(std::span<const YamlNode> items) {
  std::vector<std::string> names;
  for (const YamlNode& item : items) names.push_back(item_name(item).value_or(""));
  return names;
}

/// `group` with the nodes that it names, and DIRECT in place of the other groups, which would bring
/// their own faults.
std::string group_alone(const YamlNode& document, const YamlNode& group,
                        std::span<const std::string> group_names) {
  OrderedJson mapping = yaml_to_ordered_json(group);
  TextList members;
  for (const YamlNode& member : group["proxies"].items()) {
    const std::string name(member.text().value_or(""));
    append_new(members, is_listed(group_names, name) ? "DIRECT" : name);
  }
  if (mapping.contains("proxies")) mapping["proxies"] = members;
  const bool takes_all = group["include-all"].as_bool().value_or(false) ||
                         group["include-all-proxies"].as_bool().value_or(false);
  const NameSet named(members.begin(), members.end());
  OrderedJson proxies = OrderedJson::array();
  for (const YamlNode& node : document["proxies"].items()) {
    if (takes_all || named.contains(item_name(node).value_or("")))
      proxies.push_back(yaml_to_ordered_json(node));
  }
  OrderedJson config = {{"proxies", proxies}, {"proxy-groups", {mapping}}};
  if (group["use"].is_sequence() && document["proxy-providers"].is_mapping())
    config["proxy-providers"] = yaml_to_ordered_json(document["proxy-providers"]);
  return dump_json(config);
}

/// What the listener names of the rest of the document would bring faults of its own.
std::string listener_alone(const YamlNode& item) {
  OrderedJson listener = yaml_to_ordered_json(item);
  if (listener.contains("proxy")) listener["proxy"] = "DIRECT";
  listener.erase("rule");
  return dump_json(OrderedJson{{"listeners", {listener}}});
}

// The keys of the DNS settings that hold servers; nameserver-policy maps to them.
constexpr std::string_view kDnsServerLists[] = {"nameserver",         "fallback",
                                                "default-nameserver", "proxy-server-nameserver",
                                                "direct-nameserver",  "nameserver-policy"};

/// A server in the list `key` of the DNS settings, and as the name server that the engine wants
/// beside any list.
std::string dns_server_alone(std::string_view key, std::string_view server) {
  OrderedJson dns = {{"enable", true}, {"nameserver", {server}}};
  if (key != "nameserver" && key != "nameserver-policy") dns[std::string(key)] = {server};
  return dump_json(OrderedJson{{"dns", dns}});
}

std::string provider_alone(const YamlMember& provider) {
  return dump_json(
      OrderedJson{{"rule-providers", {{provider.key, yaml_to_ordered_json(provider.value)}}}});
}

}  // namespace

std::vector<ItemAlone> items_refused_alone(const YamlNode& document, const SettleJudges& judges,
                                           Instant deadline) {
  if (!judges.probe) return {};
  std::vector<std::pair<ItemAlone, std::string>> probes;
  const auto add = [&](ItemAlone::Kind kind, std::string name, std::string config) {
    const bool known = std::ranges::any_of(probes, [&](const auto& probe) {
      return probe.first.kind == kind && probe.first.name == name;
    });
    if (!known) probes.push_back({{kind, std::move(name)}, std::move(config)});
  };
  const std::span<const YamlNode> groups = document["proxy-groups"].items();
  const std::vector<std::string> group_names = names_of(groups);
  for (size_t at = 0; at < groups.size(); ++at)
    add(ItemAlone::Kind::Group, group_names[at], group_alone(document, groups[at], group_names));
  for (const YamlNode& listener : document["listeners"].items())
    add(ItemAlone::Kind::Listener, item_name(listener).value_or(""), listener_alone(listener));
  for (const YamlMember& list : document["dns"].members()) {
    if (!is_listed(kDnsServerLists, list.key)) continue;
    std::vector<const YamlNode*> servers;
    for (const YamlNode& server : list.value.items()) servers.push_back(&server);
    for (const YamlMember& policy : list.value.members()) {
      servers.push_back(&policy.value);
      for (const YamlNode& server : policy.value.items()) servers.push_back(&server);
    }
    for (const YamlNode* server : servers) {
      const std::optional<std::string_view> text = server->as_string();
      if (text && !text->empty())
        add(ItemAlone::Kind::DnsServer, std::string(*text), dns_server_alone(list.key, *text));
    }
  }
  for (const YamlMember& provider : document["rule-providers"].members())
    add(ItemAlone::Kind::RuleProvider, provider.key, provider_alone(provider));

  std::vector<size_t> refused_at;
  std::mutex mutex;
  for_each_parallel(
      probes.size(), judgements_at_once(process_share(), document["proxies"].items().size()), {},
      [&](size_t at) {
        if (Clock::now() >= deadline) return;
        const std::optional<std::string> refusal = judges.probe(probes[at].second, deadline);
        if (!refusal || refusal_reason(*refusal) == kUndecided) return;
        const std::lock_guard lock(mutex);
        refused_at.push_back(at);
      });
  // In the document's order, whichever probe answered first.
  std::ranges::sort(refused_at);
  std::vector<ItemAlone> refused;
  for (const size_t at : refused_at) refused.push_back(std::move(probes[at].first));
  LOG_INFO(kLog, "[NimboCore] 引擎的理由未点名，逐项单独探测 探测={} 拒绝={}", probes.size(),
           refused.size());
  return refused;
}

std::vector<std::string> groups_refused_alone(const YamlNode& document, std::string_view message,
                                              const SettleJudges& judges, Instant deadline) {
  const std::span<const YamlNode> groups = document["proxy-groups"].items();
  const std::vector<std::string> group_names = names_of(groups);
  std::vector<std::string> refused;
  if (!judges.probe) return refused;

  std::mutex mutex;
  for_each_parallel(groups.size(),
                    judgements_at_once(process_share(), document["proxies"].items().size()), {},
                    [&](size_t at) {
                      if (Clock::now() >= deadline) return;
                      const std::optional<std::string> refusal =
                          judges.probe(group_alone(document, groups[at], group_names), deadline);
                      if (!refusal) return;
                      const std::string reason = refusal_reason(*refusal);
                      const auto words = split_once(reason, "]: ");
                      if (!words || words->second != message) return;
                      const std::lock_guard lock(mutex);
                      refused.push_back(group_names[at]);
                    });
  // In the document's order, whichever probe answered first.
  std::ranges::sort(refused, {}, [&](const std::string& name) {
    return std::ranges::find(group_names, name) - group_names.begin();
  });
  return refused;
}

bool listener_refused_alone(const YamlNode& document, size_t at, std::string_view message,
                            const SettleJudges& judges, Instant deadline) {
  const std::span<const YamlNode> listeners = document["listeners"].items();
  if (at >= listeners.size() || !judges.probe) return false;
  const std::optional<std::string> refusal = judges.probe(listener_alone(listeners[at]), deadline);
  if (!refusal) return false;
  const std::string reason = refusal_reason(*refusal);
  return std::ranges::any_of(std::array{"proxy ", "listener "}, [&](std::string_view key) {
    const auto named = numbered_refusal(reason, key);
    return named && named->first == 0 && named->second == message;
  });
}

}  // namespace nimbo
