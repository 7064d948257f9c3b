#include "core/engine_control/item_probes.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/parallel.h"
#include "base/process_share.h"
#include "base/text.h"
#include "config/text_list.h"
#include "core/engine_control/document_items.h"
#include "core/engine_control/items_alone.h"
#include "core/engine_control/judgement_share.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusal_words.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

// The keys of the DNS settings that hold servers; nameserver-policy maps to them.
constexpr std::string_view kDnsServerLists[] = {"nameserver",         "fallback",
                                                "default-nameserver", "proxy-server-nameserver",
                                                "direct-nameserver",  "nameserver-policy"};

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
