#include "core/engine_control/refusals.h"

#include <map>
#include <ranges>
#include <set>

#include "base/digest.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "config/document/outbounds.h"
#include "config/text_list.h"
#include "core/engine_control/refusal_probes.h"
#include "log/log.h"
#include "net/answer_limits.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

constexpr size_t kShownReason = 500;

// What makes the proxy: the LAN reaches no node without them.
constexpr std::string_view kBuiltInGroups[] = {kProxyGroupName, kUdpGroupName, kGlobalGroupName};

/// The `index`-th item of the document's sequence `key`.
const YamlNode& item_at(const YamlNode& document, std::string_view key, size_t index) {
  static const YamlNode kNone;
  const auto items = document[key].items();
  return index < items.size() ? items[index] : kNone;
}

/// "KEY[N]" at the start of `reason`: N, and what follows.
std::optional<std::pair<std::string_view, std::string_view>> indexed(std::string_view reason,
                                                                     std::string_view key) {
  if (!reason.starts_with(key)) return std::nullopt;
  const auto parts = split_once(reason.substr(key.size()), "]");
  if (!parts || !parse_digits<size_t>(parts->first)) return std::nullopt;
  return parts;
}

struct Named {
  enum class Kind { Node, Group, Rule, Listener, Host, DnsServer, ProviderKey, RuleProvider };
  Kind kind;
  std::string name;
};

/// The longest name of `names` that `text` begins with, followed by `after`.
std::optional<std::string> leading_name(std::string_view text, std::span<const YamlNode> items,
                                        std::string_view after) {
  std::optional<std::string> found;
  for (const YamlNode& item : items) {
    const std::optional<std::string> name = item_name(item);
    if (name && text.starts_with(*name + std::string(after)) &&
        (!found || name->size() > found->size()))
      found = name;
  }
  return found;
}

// Only by a name: the engine counts groups in the order of their dependencies, not the document's.
std::optional<std::string> group_named(std::string_view reason, const YamlNode& document) {
  const auto groups = document["proxy-groups"].items();
  for (const std::string_view prefix : {"ProxyGroup ", "proxy group "}) {
    if (const auto rest = strip_prefix(reason, prefix)) {
      if (auto name = leading_name(*rest, groups, ": ")) return name;
    }
  }
  const auto numbered = indexed(reason, "proxy group[");
  if (!numbered) return std::nullopt;
  return leading_name(trim(strip_prefix(numbered->second, ":").value_or("")), groups, ": ");
}

std::optional<std::string> refused_rule(std::string_view reason, const YamlNode& document) {
  if (const auto numbered = indexed(reason, "rules[")) {
    return item_at(document, "rules", *parse_digits<size_t>(numbered->first))
        .as_string()
        .transform([](std::string_view rule) { return std::string(rule); });
  }
  // "sub-rules[LIST][N] [rule] error: …"
  for (const YamlMember& member : document["sub-rules"].members()) {
    const auto numbered = indexed(reason, "sub-rules[" + member.key + "][");
    if (!numbered) continue;
    const std::optional<size_t> at = parse_digits<size_t>(numbered->first);
    const auto rules = member.value.items();
    if (at < rules.size()) {
      if (const auto rule = rules[*at].as_string()) return std::string(*rule);
    }
  }
  return std::nullopt;
}

/// "VALUE is not a valid value": the name that `hosts` maps to it.
std::optional<std::string> refused_host(std::string_view reason, const YamlNode& document) {
  const auto value = split_once(reason, " is not a valid value");
  if (!value || !value->second.empty()) return std::nullopt;
  for (const YamlMember& member : document["hosts"].members()) {
    if (member.value.text() == value->first) return member.key;
    for (const YamlNode& address : member.value.items())
      if (address.text() == value->first) return member.key;
  }
  return std::nullopt;
}

/// "'KEY[MEMBER]' is not a slice" and the like: a key of a rule provider that the engine cannot
/// read.
std::optional<std::string> refused_provider_key(std::string_view reason, const YamlNode& document) {
  const auto quoted = strip_prefix(reason, "'");
  const auto path = quoted ? split_once(*quoted, "'") : std::nullopt;
  if (!path || path->first.empty()) return std::nullopt;
  const std::string_view key = path->first.substr(0, path->first.find('['));
  for (const YamlMember& provider : document["rule-providers"].members()) {
    if (!provider.value[key].is_null()) return std::string(path->first);
  }
  return std::nullopt;
}

/// An item that the reason names by its name, or by its place where the engine counts as the
/// document does. Nodes numbered so are not among them: the probes see to those.
std::optional<Named> named_item(std::string_view reason, const YamlNode& document) {
  using enum Named::Kind;
  if (const auto listener = numbered_refusal(reason, "listener ")) {
    if (auto name = item_name(item_at(document, "listeners", listener->first)))
      return Named{Listener, *name};
  }
  // "listener NAME is the duplicate name"
  if (const auto rest = strip_prefix(reason, "listener ")) {
    if (auto name = leading_name(*rest, document["listeners"].items(), " is the duplicate name"))
      return Named{Listener, *std::move(name)};
  }
  // "proxy [NAME] dialer-proxy [HOP] not found", "proxy [NAME] has circular …": by name.
  if (const auto bracketed = strip_prefix(reason, "proxy [")) {
    const std::string_view name = bracketed->substr(0, bracketed->find("] "));
    for (const YamlNode& proxy : document["proxies"].items()) {
      if (item_name(proxy) == name) return Named{Node, std::string(name)};
    }
  }
  if (auto group = group_named(reason, document)) return Named{Group, *std::move(group)};
  if (auto rule = refused_rule(reason, document)) return Named{Rule, *std::move(rule)};
  if (auto host = refused_host(reason, document)) return Named{Host, *std::move(host)};
  if (auto key = refused_provider_key(reason, document)) return Named{ProviderKey, *key};
  return std::nullopt;
}

std::vector<std::string>& list_of(Named::Kind kind, LeftOutParts& left_out) {
  using enum Named::Kind;
  switch (kind) {
    case Node:
      return left_out.nodes;
    case Group:
      return left_out.groups;
    case Rule:
      return left_out.rules;
    case Listener:
      return left_out.listeners;
    case Host:
      return left_out.hosts;
    case DnsServer:
      return left_out.dns_servers;
    case ProviderKey:
      return left_out.provider_keys;
    case RuleProvider:
      return left_out.rule_providers;
  }
  std::unreachable();
}

Named::Kind named_kind(ItemAlone::Kind kind) {
  switch (kind) {
    case ItemAlone::Kind::Group:
      return Named::Kind::Group;
    case ItemAlone::Kind::Listener:
      return Named::Kind::Listener;
    case ItemAlone::Kind::DnsServer:
      return Named::Kind::DnsServer;
    case ItemAlone::Kind::RuleProvider:
      return Named::Kind::RuleProvider;
  }
  std::unreachable();
}

std::string describe(const Named& item) {
  using enum Named::Kind;
  constexpr std::string_view kWords[] = {"节点",       "策略组",     "规则",       "入站",
                                         "hosts 条目", "DNS 服务器", "规则集的键", "规则集"};
  // An address may carry a token.
  return fmt::format("{}「{}」", kWords[static_cast<size_t>(item.kind)], redact_text(item.name));
}

/// Whether the proxy can run without `item`.
bool may_go(const Named& item, const YamlNode& document) {
  using enum Named::Kind;
  if (item.kind == Group) return !is_listed(kBuiltInGroups, item.name);
  if (item.kind == Rule) {
    const auto rules = document["rules"].items();
    return rules.empty() || rules.back().as_string() != item.name;
  }
  return true;
}

struct Layer {
  bool LeftOutParts::*flag;
  std::string_view what;
  std::initializer_list<std::string_view> words;  ///< That a reason of this layer holds.
};

// For a reason without the words of any: what the user and the operator brought, least important
// first, then the optional parts of our own.
const Layer kLayers[] = {
    {&LeftOutParts::dns_settings,
     "自定义 DNS 设置",
     {"DNS", "dns", "nameserver", "fake-ip", "invalid domain", "geosite"}},
    {&LeftOutParts::templates, "远程规则的策略组模板", {}},
    {&LeftOutParts::remote_rules,
     "远程规则与规则集",
     {"rule set", "rule-set", "RULE-SET", "provider", "behavior", "SAFE_PATHS"}},
    {&LeftOutParts::user_rules, "自定义规则与直连域名", {}},
    {&LeftOutParts::sniffer,
     "域名嗅探",
     {"sniffer", "error in skip-domain", "error in force-domain", "error in skip-src-address",
      "error in skip-dst-address", "invalid range"}},
    {&LeftOutParts::pre_proxy, "前置代理入站", {"listener"}},
};

/// The length of the longest of the layer's words that `text` holds; 0 for none.
size_t words_held(const Layer& layer, std::string_view text) {
  size_t longest = 0;
  for (const std::string_view word : layer.words)
    if (text.contains(word)) longest = std::max(longest, word.size());
  return longest;
}

/// "yaml: unmarshal errors:\n  line N: …" counts the lines of the document: the key at its top
/// level that holds line N, whose name says the layer.
std::string_view key_at_refused_line(std::string_view reason, std::string_view config) {
  const size_t at = reason.find("line ");
  if (at == std::string_view::npos) return {};
  const auto number = split_once(reason.substr(at + 5), ":");
  const std::optional<size_t> line = number ? parse_digits<size_t>(number->first) : std::nullopt;
  const std::vector<std::string_view> lines = split_lines(config);
  if (!line || *line == 0 || *line > lines.size()) return {};
  for (size_t n = *line; n-- > 0;) {
    const std::string_view text = lines[n];
    if (text.empty() || text[0] == ' ' || text[0] == '-' || text[0] == '#') continue;
    return text.substr(0, text.find(':'));
  }
  return {};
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
        find_household(*document);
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
    if (!household_read_) find_household(*document);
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
          {describe({Named::Kind::Node, *name}), fmt::format("proxy {}: {}", at, **known)});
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
    std::optional<Named> item;
    if (const auto node = numbered_refusal(reason, "proxy ")) {
      const auto proxies = document["proxies"].items();
      if (listener_refused_alone(document, node->first, node->second, judges_, deadline_)) {
        item = {Named::Kind::Listener,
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
    if (const auto numbered = indexed(reason, "proxy group[")) {
      const std::string_view message = trim(strip_prefix(numbered->second, ":").value_or(""));
      std::vector<LeftOut> step;
      for (std::string& name : groups_refused_alone(document, message, judges_, deadline_)) {
        const Named group{Named::Kind::Group, std::move(name)};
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
    return leave_out_layer(reason, key_at_refused_line(reason, config), shown);
  }

  /// Once, where the settling may defer: the nodes before `refused` were taken, and of those behind
  /// it only the chosen one is judged, alone. The household's nodes that no verdict covers then
  /// wait, left out as pending; those that one refuses go. Nothing when no node of the household
  /// would be known good.
  std::optional<Step> defer_unjudged(std::span<const WrittenNode> nodes, size_t refused,
                                     std::string_view message) {
    if (!deferral_.enabled || !judges_.verdicts || std::exchange(deferral_tried_, true))
      return std::nullopt;
    EngineVerdicts& verdicts = *judges_.verdicts;
    bool household_good = false;
    for (const WrittenNode& taken : nodes.first(refused)) {
      verdicts.record_node(taken.content, {});
      household_good = household_good || household_.contains(taken.name);
    }
    std::vector<WrittenNode> asked{nodes[refused]};
    if (deferral_.chosen) {
      const std::span<const WrittenNode> behind = nodes.subspan(refused + 1);
      const auto chosen = std::ranges::find(behind, *deferral_.chosen, &WrittenNode::name);
      if (chosen != behind.end() && !verdicts.node(chosen->content)) asked.push_back(*chosen);
    }
    // Remembers the refused node, and judges the chosen one with what it dials through.
    std::ignore = odd_nodes(asked, 0, message, judges_, deadline_, FirstProbe::All, nodes);

    std::vector<OddItem> odd{{refused, nodes[refused].name, node_reason(refused, message)}};
    std::vector<PendingNode> pending;
    for (size_t at = refused + 1; at < nodes.size(); ++at) {
      const WrittenNode& node = nodes[at];
      const std::optional<NodeVerdict> known = verdicts.node(node.content);
      if (!known) {
        // What is not the household's (an exit, the pre-proxy's) may need the rest of the document
        // to be judged, and stays in it.
        if (household_.contains(node.name)) pending.push_back({node});
      } else if (*known) {
        odd.push_back({at, node.name, node_reason(at, **known)});
      } else {
        household_good = household_good || household_.contains(node.name);
      }
    }
    if (!household_good) return std::nullopt;
    if (!pending.empty())
      LOG_INFO(kLog, "[NimboCore] 先以已判定可用的节点运行，其余 {} 个节点待判定后加入",
               pending.size());
    for (const PendingNode& node : pending) options_.left_out.pending_nodes.push_back(node.name);
    keep_hops(pending, nodes);
    pending_ = std::move(pending);
    return leave_out_nodes(odd);
  }

  /// What the `pending` nodes dial through in the document of `nodes`, for their judging.
  static void keep_hops(std::vector<PendingNode>& pending, std::span<const WrittenNode> nodes) {
    std::vector<const WrittenNode*> waiting;
    for (const PendingNode& node : pending) waiting.push_back(&node);
    std::vector<WrittenNode> hops = dialed_through(waiting, nodes);
    if (hops.empty()) return;
    const auto shared = std::make_shared<const std::vector<WrittenNode>>(std::move(hops));
    for (PendingNode& node : pending) node.hops = shared;
  }

  static std::string node_reason(size_t at, std::string_view message) {
    return fmt::format("proxy {}: {}", at, redact_text(message));
  }

  Step leave_out_nodes(const std::vector<OddItem>& odd) {
    std::vector<LeftOut> step;
    for (const OddItem& node : odd) {
      const Named item{Named::Kind::Node, node.name};
      if (add(item)) step.push_back({describe(item), node.reason});
    }
    return step;
  }

  /// Each item that the engine refused alone goes, with the reason for the whole document.
  Step leave_out_alone(const std::vector<ItemAlone>& refused, const YamlNode& document,
                       const std::string& shown) {
    std::vector<LeftOut> step;
    for (const ItemAlone& alone : refused) {
      const Named item{named_kind(alone.kind), alone.name};
      if (!may_go(item, document)) return must_stay(item, shown);
      if (add(item)) step.push_back({describe(item), shown});
    }
    return step;
  }

  /// The household's own nodes: those that the main group reaches, itself or through its groups,
  /// which the pre-proxy's and the exits' are not. Without a main group, every node.
  void find_household(const YamlNode& document) {
    household_read_ = true;
    NameSet proxies;
    for (const YamlNode& node : document["proxies"].items())
      proxies.insert(item_name(node).value_or(""));
    std::map<std::string, const YamlNode*, std::less<>> groups;
    for (const YamlNode& group : document["proxy-groups"].items())
      groups.emplace(item_name(group).value_or(""), &group);
    if (const auto udp = groups.find(kUdpGroupName); udp != groups.end()) {
      for (const YamlNode& member : (*udp->second)["proxies"].items())
        udp_nodes_.insert(std::string(member.text().value_or("")));
    }
    if (!groups.contains(kProxyGroupName)) {
      household_ = std::move(proxies);
      return;
    }
    std::vector<std::string> ahead{std::string(kProxyGroupName)};
    NameSet seen(ahead.begin(), ahead.end());
    while (!ahead.empty()) {
      const auto group = groups.find(ahead.back());
      ahead.pop_back();
      if (group == groups.end()) continue;
      for (const YamlNode& member : (*group->second)["proxies"].items()) {
        std::string name(member.text().value_or(""));
        if (proxies.contains(name)) household_.insert(name);
        if (groups.contains(name) && seen.insert(name).second) ahead.push_back(std::move(name));
      }
    }
    // A main group that reaches no node of its own: every node counts, as without one.
    if (household_.empty()) household_ = std::move(proxies);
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
      const std::string what = describe({Named::Kind::Node, name});
      const auto last = std::ranges::find(step, what, &LeftOut::what);
      const std::string& reason = last == step.end() ? step.back().reason : last->reason;
      return fail(fmt::format("{} 是最后一个节点，不可略去: {}", what, reason));
    }
    return {};
  }

  static Step must_stay(const Named& item, const std::string& reason) {
    return fail(fmt::format("{} 不可略去: {}", describe(item), reason));
  }

  bool add(const Named& item) {
    std::vector<std::string>& list = list_of(item.kind, options_.left_out);
    if (is_listed(list, item.name)) return false;
    list.push_back(item.name);
    return true;
  }

  /// The layer whose words the reason, or the top-level `key` of the line it names, holds most
  /// closely goes first. One whose leaving left the reason as it was is put back: it was not what
  /// the engine meant.
  Step leave_out_layer(std::string_view reason, std::string_view key, const std::string& shown) {
    if (last_layer_ && reason == last_layer_reason_) {
      options_.left_out.*(last_layer_->flag) = false;
      std::erase_if(left_, [&](const LeftOut& left) { return left.what == last_layer_->what; });
      LOG_INFO(kLog, "[NimboCore] 略去 {} 未改变引擎的理由，放回", last_layer_->what);
    }
    last_layer_ = nullptr;
    const std::string words = fmt::format("{}\n{}", reason, key);
    const Layer* chosen = nullptr;
    size_t chosen_held = 0;
    for (const Layer& layer : kLayers) {
      if (options_.left_out.*layer.flag || tried_.contains(layer.what)) continue;
      const size_t held = words_held(layer, words);
      if (!chosen || held > chosen_held) {
        chosen = &layer;
        chosen_held = held;
      }
    }
    if (!chosen) return fail(std::string(reason));
    options_.left_out.*(chosen->flag) = true;
    tried_.insert(chosen->what);
    last_layer_ = chosen;
    last_layer_reason_ = reason;
    return std::vector{LeftOut{std::string(chosen->what), shown}};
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
  NameSet household_;
  bool household_read_ = false;       ///< From the first document.
  NameSet udp_nodes_;                 ///< The members of PROXY-UDP.
  std::set<std::string> judged_;      ///< Digests of the documents refused.
  std::set<std::string_view> tried_;  ///< The layers left out so far.
  const Layer* last_layer_ = nullptr;
  std::string last_layer_reason_;
};

}  // namespace

std::string refusal_reason(std::string_view refusal) {
  static constexpr std::string_view kMessage[] = {"message"};
  static constexpr JsonLimits kLimits = [] {
    JsonLimits limits = kEngineAnswerLimits;
    limits.kept_keys = kMessage;
    return limits;
  }();
  const std::string_view text = trim(refusal);
  if (text.starts_with('{')) {
    if (const auto answer = parse_json(text, kLimits); answer && answer->is_object()) {
      if (const auto message = answer->find("message");
          message != answer->end() && message->is_string())
        return message->get<std::string>();
    }
  }
  return std::string(text);
}

std::string shown_refusal(std::string_view reason) {
  return std::string(take_chars(redact_text(reason), kShownReason));
}

Result<Settled, Unsettled> settle_document(std::string config, GeneratorOptions& options,
                                           const DocumentMaker& make, const SettleJudges& judges,
                                           Instant deadline, const NodeDeferral& deferral) {
  return Settling(options, make, judges, deadline, deferral).run(std::move(config));
}

}  // namespace nimbo
