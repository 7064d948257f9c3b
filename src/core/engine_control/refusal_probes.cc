#include "core/engine_control/refusal_probes.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/text_list.h"
#include "engine/config_test.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr size_t kMaxProbeNodes = 64;  ///< Short probes, so that each refusal costs little.

/// One probe is one short process, which waits more than it computes; a router has few cores and
/// little memory.
size_t probe_workers() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16); }

std::string node_reason(size_t at, std::string_view message) {
  return fmt::format("proxy {}: {}", at, message);
}

struct Probed {
  size_t at;  ///< In the document's `proxies`.
  std::string content;
};

std::string probe_document(std::span<const Probed> nodes) {
  std::string config = "{\"proxies\":[";
  for (size_t n = 0; n < nodes.size(); ++n) config += (n ? "," : "") + nodes[n].content;
  return config + "]}";
}

void record_node(const SettleJudges& judges, const Probed& node, NodeVerdict verdict) {
  if (judges.verdicts) judges.verdicts->record_node(node.content, std::move(verdict));
}

/// Splits what the engine refuses without a name until the node that it refuses is found.
void bisect(std::span<const Probed> nodes, std::span<const YamlNode> proxies,
            const SettleJudges& judges, Instant deadline, std::vector<OddItem>& odd) {
  while (!nodes.empty() && Clock::now() < deadline) {
    const std::optional<std::string> refusal = judges.probe(probe_document(nodes), deadline);
    const std::string reason = refusal ? refusal_reason(*refusal) : "";
    if (reason == kUndecided) return;
    auto named = refusal ? numbered_refusal(reason, "proxy ") : std::nullopt;
    if (named && named->first >= nodes.size()) named.reset();  // No node of this batch.
    const size_t taken = !refusal ? nodes.size() : named ? named->first : 0;
    if (refusal && !named && nodes.size() > 1) {
      bisect(nodes.first(nodes.size() / 2), proxies, judges, deadline, odd);
      nodes = nodes.subspan(nodes.size() / 2);
      continue;
    }
    if (taken >= nodes.size()) {
      for (const Probed& node : nodes) record_node(judges, node, {});
      return;
    }
    for (const Probed& node : nodes.first(taken)) record_node(judges, node, {});
    const Probed& refused = nodes[taken];
    const std::string message = redact_text(named ? named->second : reason);
    record_node(judges, refused, message);
    odd.push_back({refused.at, item_name(proxies[refused.at]).value_or(""),
                   node_reason(refused.at, message)});
    nodes = nodes.subspan(taken + 1);
  }
}

/// Judges `nodes` a few at a time: a refusal names one and takes those before it.
void probe_run(std::span<const Probed> nodes, std::span<const YamlNode> proxies,
               const SettleJudges& judges, Instant deadline, std::vector<OddItem>& odd,
               std::mutex& mutex) {
  while (!nodes.empty() && Clock::now() < deadline) {
    const std::optional<std::string> refusal = judges.probe(probe_document(nodes), deadline);
    const std::string reason = refusal ? refusal_reason(*refusal) : "";
    const auto named = refusal ? numbered_refusal(reason, "proxy ") : std::nullopt;
    if (refusal && (!named || named->first >= nodes.size())) {
      LOG_WARN(kLog, "[NimboCore] 节点探测得到不点名的拒绝，余下 {} 个节点留给整份配置 reason={}",
               nodes.size(), redact_text(reason));
      return;
    }
    const size_t taken = named ? named->first : nodes.size();
    for (const Probed& node : nodes.first(taken)) judges.verdicts->record_node(node.content, {});
    if (!named) return;
    const Probed& refused = nodes[taken];
    const std::string message = redact_text(named->second);
    judges.verdicts->record_node(refused.content, message);
    {
      const std::lock_guard lock(mutex);
      odd.push_back({refused.at, item_name(proxies[refused.at]).value_or(""),
                     node_reason(refused.at, message)});
    }
    nodes = nodes.subspan(taken + 1);
  }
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

std::vector<OddItem> odd_nodes(std::span<const YamlNode> proxies, size_t refused,
                               std::string_view message, const SettleJudges& judges,
                               Instant deadline) {
  std::vector<OddItem> odd;
  if (refused >= proxies.size()) return odd;
  const std::string shown = redact_text(message);
  odd.push_back({refused, item_name(proxies[refused]).value_or(""), node_reason(refused, shown)});
  if (!judges.verdicts || !judges.probe) return odd;

  judges.verdicts->record_node(node_content(proxies[refused]), shown);
  for (const YamlNode& taken : proxies.first(refused))
    judges.verdicts->record_node(node_content(taken), {});
  std::vector<Probed> unknown;
  for (size_t at = refused + 1; at < proxies.size(); ++at) {
    std::string content = node_content(proxies[at]);
    const std::optional<NodeVerdict> known = judges.verdicts->node(content);
    if (!known) {
      unknown.push_back({at, std::move(content)});
    } else if (*known) {
      odd.push_back({at, item_name(proxies[at]).value_or(""), node_reason(at, **known)});
    }
  }
  const size_t workers = probe_workers();
  const size_t size =
      std::clamp<size_t>((unknown.size() + workers - 1) / workers, 1, kMaxProbeNodes);
  const size_t runs = (unknown.size() + size - 1) / size;
  std::mutex mutex;
  for_each_parallel(runs, workers, {}, [&](size_t run) {
    const std::span<const Probed> nodes = std::span(unknown).subspan(run * size);
    probe_run(nodes.first(std::min(size, nodes.size())), proxies, judges, deadline, odd, mutex);
  });
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] 逐个判定引擎拒绝之后的节点 探测={} 拒绝={}", unknown.size(),
           odd.size());
  return odd;
}

std::vector<OddItem> nodes_refused_unnamed(std::span<const YamlNode> proxies,
                                           const SettleJudges& judges, Instant deadline) {
  std::vector<OddItem> odd;
  if (!judges.probe) return odd;
  std::vector<Probed> unknown;
  for (size_t at = 0; at < proxies.size(); ++at) {
    std::string content = node_content(proxies[at]);
    const std::optional<NodeVerdict> known =
        judges.verdicts ? judges.verdicts->node(content) : std::nullopt;
    if (!known) {
      unknown.push_back({at, std::move(content)});
    } else if (*known) {
      odd.push_back({at, item_name(proxies[at]).value_or(""), node_reason(at, **known)});
    }
  }
  bisect(unknown, proxies, judges, deadline, odd);
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] 引擎的理由未点名，对半探测节点 探测={} 拒绝={}", unknown.size(),
           odd.size());
  return odd;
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
  for_each_parallel(probes.size(), probe_workers(), {}, [&](size_t at) {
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
  for_each_parallel(groups.size(), probe_workers(), {}, [&](size_t at) {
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
