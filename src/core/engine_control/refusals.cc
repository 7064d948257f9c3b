#include "core/engine_control/refusals.h"

#include <algorithm>
#include <ranges>
#include <set>

#include "base/digest.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "config/text_list.h"
#include "core/engine_control/document_items.h"
#include "core/engine_control/household.h"
#include "core/engine_control/item_probes.h"
#include "core/engine_control/node_judging.h"
#include "core/engine_control/optional_layers.h"
#include "core/engine_control/refusal_words.h"
#include "core/engine_control/refused_items.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

constexpr size_t kShownReason = 500;

RefusedItem::Kind refused_kind(ItemAlone::Kind kind) {
  switch (kind) {
    case ItemAlone::Kind::Group:
      return RefusedItem::Kind::Group;
    case ItemAlone::Kind::Listener:
      return RefusedItem::Kind::Listener;
    case ItemAlone::Kind::DnsServer:
      return RefusedItem::Kind::DnsServer;
    case ItemAlone::Kind::RuleProvider:
      return RefusedItem::Kind::RuleProvider;
  }
  std::unreachable();
}

using Step = Result<std::vector<LeftOut>, std::string>;

/// One settling: each refusal's reason turned into what the next document leaves out.
class Settling {
 public:
  Settling(GeneratorOptions& options, const DocumentMaker& make, const SettleJudges& judges,
           Instant deadline, const NodeDeferral& deferral)
      : options_(options),
        make_(make),
        judges_(judges),
        deadline_(deadline),
        budget_(std::chrono::ceil<Seconds>(deadline - Clock::now())),
        deferral_(deferral) {}

  Result<Settled, Unsettled> run(std::string config) {
    // Read once, and only where it is needed: on a router's processor a list of thousands of
    // nodes takes a while to read, and a document that the engine takes at once needs no reading.
    if (remembers_refusals(config)) {
      if (TextResult<YamlNode> document = parse_yaml(config)) {
        read_household(*document);
        Result<std::optional<std::string>, std::string> fewer = leave_out_remembered(*document);
        if (!fewer) return fail(Unsettled{fewer.error()});
        if (*fewer)
          config = **std::move(fewer);
        else
          first_read_ = *std::move(document);
      }
    }
    for (size_t tries = 1;; ++tries) {
      if (Clock::now() >= deadline_) return out_of_time(tries);
      const std::optional<std::string> refusal = judge_document(config);
      if (!refusal) {
        if (tries > 1) LOG_INFO(kLog, "[NimboCore] 第 {} 份配置为引擎接受", tries);
        if (judges_.verdicts) judges_.verdicts->record_document_taken(config);
        return Settled{std::move(config), std::move(left_), udp_group_emptied(),
                       std::move(pending_)};
      }
      const std::string reason = refusal_reason(*refusal);
      judged_.insert(sha256_hex16(config));
      Result<std::string, std::string> next = next_document(reason, config);
      // Probes cut short by the deadline leave nothing to go: the time is what ran out.
      if (!next && Clock::now() >= deadline_) return out_of_time(tries);
      if (!next) {
        LOG_ERROR(kLog, "[NimboCore] 引擎拒绝配置，已无可略去的部分 tries={} reason={}", tries,
                  redact_text(next.error()));
        return fail(Unsettled{next.error()});
      }
      config = *std::move(next);
    }
  }

 private:
  /// The engine's judgement of the whole document is its own work, which takes as long as the
  /// router's processor makes it, and its own waits bound it: the budget is for what the settling
  /// asks besides, and runs on only once the engine has answered.
  std::optional<std::string> judge_document(const std::string& config) {
    const Instant asked = Clock::now();
    std::optional<std::string> refusal =
        judges_.document(config, std::max(deadline_, asked + budget_));
    deadline_ += Clock::now() - asked;
    return refusal;
  }

  /// What the engine refused last is not why the settling fails.
  Result<Settled, Unsettled> out_of_time(size_t tries) const {
    LOG_ERROR(kLog, "[NimboCore] 略去引擎拒绝的部分已超出时限 tries={} 已略去={}", tries,
              left_.size());
    return fail(Unsettled{fmt::format("引擎 {}s 内未能判定完配置", budget_.count()), true});
  }

  /// The next document not judged yet; a step that makes none such takes the next step.
  Result<std::string, std::string> next_document(const std::string& reason,
                                                 const std::string& config) {
    const TextResult<YamlNode> document =
        first_read_ ? TextResult<YamlNode>(*std::move(first_read_)) : parse_yaml(config);
    first_read_.reset();
    if (!document) return fail(reason);
    // Unread so far, this is the first document.
    if (!household_read_) read_household(*document);
    for (;;) {
      const std::vector<LeftOut> step = TRY(leave_out(reason, config, *document));
      TRY(keep_a_household_node(step));
      std::optional<std::string> fewer = make_(options_);
      if (!fewer) return fail(reason);
      if (judged_.contains(sha256_hex16(*fewer))) continue;
      for (const LeftOut& left : step)
        LOG_WARN(kLog, "[NimboCore] 引擎拒绝配置，略去 {} 后重试 reason={}", left.what,
                 left.reason);
      left_.insert(left_.end(), step.begin(), step.end());
      return *std::move(fewer);
    }
  }

  /// Whether an earlier settling's verdicts may leave something out of `config`.
  bool remembers_refusals(const std::string& config) const {
    return judges_.verdicts && judges_.verdicts->refused_any_node() &&
           !judges_.verdicts->took_document(config);
  }

  /// What the engine refused in an earlier settling goes without asking it again: the document
  /// without it, or nothing where nothing goes.
  Result<std::optional<std::string>, std::string> leave_out_remembered(const YamlNode& document) {
    const auto proxies = document["proxies"].items();
    for (size_t at = 0; at < proxies.size(); ++at) {
      const std::optional<NodeVerdict> known = judges_.verdicts->node(node_content(proxies[at]));
      const std::optional<std::string> name = item_name(proxies[at]);
      if (!known || !*known || !name) continue;
      options_.left_out.nodes.push_back(*name);
      left_.push_back(
          {describe({RefusedItem::Kind::Node, *name}), fmt::format("proxy {}: {}", at, **known)});
    }
    if (left_.empty()) return std::nullopt;
    TRY(keep_a_household_node(left_));
    LOG_INFO(kLog, "[NimboCore] 略去引擎先前拒绝的 {} 个节点", left_.size());
    std::optional<std::string> fewer = make_(options_);
    if (!fewer) return fail(left_.front().reason);
    return fewer;
  }

  Step leave_out(std::string_view reason, std::string_view config, const YamlNode& document) {
    const std::string shown = redact_text(reason);
    std::optional<RefusedItem> item;
    if (const auto node = numbered_refusal(reason, "proxy ")) {
      const auto proxies = document["proxies"].items();
      if (listener_refused_alone(document, node->first, node->second, judges_, deadline_)) {
        item = {RefusedItem::Kind::Listener,
                item_name(item_at(document, "listeners", node->first)).value_or("")};
      } else if (node->first < proxies.size()) {
        const std::vector<WrittenNode> nodes = written_nodes(proxies);
        if (std::optional<Step> deferred = defer_unjudged(nodes, node->first, node->second))
          return *std::move(deferred);
        Step step =
            leave_out_nodes(odd_nodes(nodes, node->first, node->second, judges_, deadline_));
        if (!step || !step->empty()) return step;
      }
    }
    if (!item) item = named_item(reason, document);
    if (item) {
      if (!may_go(*item, document)) return must_stay(*item, shown);
      if (add(*item)) return std::vector{LeftOut{describe(*item), shown}};
    }
    if (const auto numbered = indexed_refusal(reason, "proxy group[")) {
      const std::string_view message = trim(strip_prefix(numbered->second, ":").value_or(""));
      std::vector<LeftOut> step;
      for (std::string& name : groups_refused_alone(document, message, judges_, deadline_)) {
        const RefusedItem group{RefusedItem::Kind::Group, std::move(name)};
        if (!may_go(group, document)) return must_stay(group, shown);
        if (add(group)) step.push_back({describe(group), shown});
      }
      if (!step.empty()) return step;
    }
    // Words that name nothing, a panic among them: the nodes alone say whether one of them is
    // meant, and then each other item alone, before a whole layer goes.
    if (!item) {
      Step step = leave_out_nodes(
          nodes_refused_unnamed(written_nodes(document["proxies"].items()), judges_, deadline_));
      if (!step || !step->empty()) return step;
      step = leave_out_alone(items_refused_alone(document, judges_, deadline_), document, shown);
      if (!step || !step->empty()) return step;
    }
    Result<LeftOut, std::string> layer =
        layers_.leave_out_next(reason, config, shown, options_.left_out, left_);
    if (!layer) return fail(layer.error());
    return std::vector{*std::move(layer)};
  }

  /// Once, where the settling may defer: the nodes that wait, and those that go.
  std::optional<Step> defer_unjudged(std::span<const WrittenNode> nodes, size_t refused,
                                     std::string_view message) {
    if (!deferral_.enabled || !judges_.verdicts || std::exchange(deferral_tried_, true))
      return std::nullopt;
    std::optional<DeferredNodes> deferred = nimbo::defer_unjudged(
        nodes, refused, message, deferral_.chosen, household_, judges_, deadline_);
    if (!deferred) return std::nullopt;
    for (const PendingNode& node : deferred->pending)
      options_.left_out.pending_nodes.push_back(node.name);
    pending_ = std::move(deferred->pending);
    return leave_out_nodes(deferred->refused);
  }

  /// The household of the first document that is read.
  void read_household(const YamlNode& document) {
    household_read_ = true;
    Household household = household_of(document);
    household_ = std::move(household.nodes);
    udp_nodes_ = std::move(household.udp_nodes);
  }

  Step leave_out_nodes(const std::vector<OddItem>& odd) {
    std::vector<LeftOut> step;
    for (const OddItem& node : odd) {
      const RefusedItem item{RefusedItem::Kind::Node, node.name};
      if (add(item)) step.push_back({describe(item), node.reason});
    }
    return step;
  }

  /// Each item that the engine refused alone goes, with the reason for the whole document.
  Step leave_out_alone(const std::vector<ItemAlone>& refused, const YamlNode& document,
                       const std::string& shown) {
    std::vector<LeftOut> step;
    for (const ItemAlone& alone : refused) {
      const RefusedItem item{refused_kind(alone.kind), alone.name};
      if (!may_go(item, document)) return must_stay(item, shown);
      if (add(item)) step.push_back({describe(item), shown});
    }
    return step;
  }

  /// Whether `names`, not empty, have all been left out, refused or pending.
  bool all_gone(const NameSet& names) const {
    NameSet gone(options_.left_out.nodes.begin(), options_.left_out.nodes.end());
    gone.insert(options_.left_out.pending_nodes.begin(), options_.left_out.pending_nodes.end());
    return !names.empty() &&
           std::ranges::all_of(names, [&](const auto& name) { return gone.contains(name); });
  }

  /// By the engine's refusals: a node that waits to be judged may bring the group back.
  bool udp_group_emptied() const {
    return all_gone(udp_nodes_) && std::ranges::none_of(pending_, [&](const PendingNode& node) {
             return udp_nodes_.contains(node.name);
           });
  }

  /// Fails once `step` has left the main group without a node of the household, with the reason of
  /// the last: the proxy would run, but the LAN would go direct.
  Result<void, std::string> keep_a_household_node(std::span<const LeftOut> step) const {
    if (step.empty() || !all_gone(household_)) return {};
    for (const std::string& name : options_.left_out.nodes | std::views::reverse) {
      if (!household_.contains(name)) continue;
      const std::string what = describe({RefusedItem::Kind::Node, name});
      const auto last = std::ranges::find(step, what, &LeftOut::what);
      const std::string& reason = last == step.end() ? step.back().reason : last->reason;
      return fail(fmt::format("{} 是最后一个节点，不可略去: {}", what, reason));
    }
    return {};
  }

  static Step must_stay(const RefusedItem& item, const std::string& reason) {
    return fail(fmt::format("{} 不可略去: {}", describe(item), reason));
  }

  bool add(const RefusedItem& item) {
    std::vector<std::string>& list = left_out_list(item.kind, options_.left_out);
    if (is_listed(list, item.name)) return false;
    list.push_back(item.name);
    return true;
  }

  GeneratorOptions& options_;
  const DocumentMaker& make_;
  const SettleJudges& judges_;
  Instant deadline_;
  const Seconds budget_;  ///< Named when it runs out.
  const NodeDeferral& deferral_;
  bool deferral_tried_ = false;
  std::vector<PendingNode> pending_;
  /// The first document as `run` read it, while it is the one that the engine judges: its refusal
  /// needs no second reading.
  std::optional<YamlNode> first_read_;
  std::vector<LeftOut> left_;
  NameSet household_;  ///< Of the first document.
  bool household_read_ = false;
  NameSet udp_nodes_;             ///< The members of PROXY-UDP.
  std::set<std::string> judged_;  ///< Digests of the documents refused.
  OptionalLayers layers_;
};

}  // namespace

std::string shown_refusal(std::string_view reason) {
  return std::string(take_chars(redact_text(reason), kShownReason));
}

Result<Settled, Unsettled> settle_document(std::string config, GeneratorOptions& options,
                                           const DocumentMaker& make, const SettleJudges& judges,
                                           Instant deadline, const NodeDeferral& deferral) {
  return Settling(options, make, judges, deadline, deferral).run(std::move(config));
}

}  // namespace nimbo
