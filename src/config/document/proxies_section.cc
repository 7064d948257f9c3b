#include "config/document/proxies_section.h"

#include <algorithm>
#include <map>

#include "config/document/exit_chain.h"
#include "config/document/generator_log.h"
#include "config/document/node_names.h"
#include "config/document/node_proxy.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

TextResult<OrderedJson> loadable_proxy(const NamedNode& named, const NameSet& refused) {
  if (refused.contains(named.name)) return fail("mihomo 拒绝加载该节点");
  return build_mihomo_proxy(named.node, named.name);
}

// Each node that its document reaches through another node goes through that one's proxy, if it
// was written and the hops end; else it connects directly. `written` are the nodes of the proxies.
void link_dialer_proxies(Outbounds& outbounds, std::span<const StandardNode* const> written) {
  std::map<std::string_view, size_t> index_of_id;
  for (size_t i = 0; i < written.size(); ++i) index_of_id.try_emplace(written[i]->id, i);
  const auto hop_of = [&](size_t i) -> std::optional<size_t> {
    const Json* id = written[i]->extra.find(kDialerNodeKey);
    const auto found = index_of_id.find(id ? as_text(*id).value_or("") : "");
    return found == index_of_id.end() ? std::nullopt : std::optional(found->second);
  };
  for (size_t i = 0; i < written.size(); ++i) {
    if (!written[i]->extra.find(kDialerNodeKey)) continue;
    std::optional<size_t> hop = hop_of(i);
    std::vector<bool> seen(written.size());
    for (std::optional<size_t> at = i; at && hop; at = hop_of(*at)) {
      if (seen[*at]) hop.reset();  // The hops come round again.
      seen[*at] = true;
    }
    if (hop) {
      outbounds.proxies[i]["dialer-proxy"] = outbounds.node_names[*hop];
    } else {
      LOG_WARN(kGeneratorLog,
               "[MihomoGenerator] 节点「{}」要经由的节点不在配置中或与之成环，已改为直连",
               outbounds.node_names[i]);
    }
  }
}

void add_nodes(Outbounds& outbounds, std::span<const NamedNode> nodes,
               const LeftOutParts& left_out) {
  const NameSet refused(left_out.nodes.begin(), left_out.nodes.end());
  const NameSet pending(left_out.pending_nodes.begin(), left_out.pending_nodes.end());
  std::vector<const StandardNode*> written;
  size_t waiting = 0;
  for (const NamedNode& named : nodes) {
    const auto& [name, node] = named;
    if (pending.contains(name)) {
      ++waiting;
    } else if (auto proxy = loadable_proxy(named, refused)) {
      outbounds.proxies.push_back(*std::move(proxy));
      outbounds.node_names.push_back(name);
      written.push_back(&node);
    } else {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 跳过节点 name={} protocol={} server={}:{} 原因={}",
               name, protocol_type_name(node.protocol), node.server, node.port, proxy.error());
    }
  }
  if (waiting) LOG_INFO(kGeneratorLog, "[MihomoGenerator] {} 个节点待引擎判定，暂不写入", waiting);
  if (const size_t skipped = nodes.size() - waiting - outbounds.node_names.size()) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] 共跳过 {} / {} 节点（参见上方逐条 warn）", skipped,
             nodes.size());
  }
  link_dialer_proxies(outbounds, written);
}

// A selector starts on its first member.
void add_node_selector(Outbounds& outbounds, const std::optional<std::string>& selected_node) {
  TextList members = outbounds.node_names;
  const auto selected = std::ranges::find(members, selected_node.value_or(""));
  if (selected != members.end()) std::rotate(members.begin(), selected, selected + 1);
  if (members.empty()) members.push_back("DIRECT");
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] 生成配置: {} 个节点, default={}",
           outbounds.node_names.size(), members.front());
  outbounds.groups.push_back({kProxyGroupName, std::move(members)});
}

}  // namespace

TextResult<Outbounds> build_outbounds(std::span<const StandardNode> nodes,
                                      const GeneratorOptions& options) {
  const std::vector<NamedNode> named = name_nodes(nodes);
  Outbounds outbounds;
  add_nodes(outbounds, named, options.left_out);
  const bool carried = !outbounds.proxies.empty() || !options.pre_proxy_nodes.empty();
  // An exit that cannot be written costs the exit, not the nodes.
  bool with_exit = options.custom_exit.has_value();
  if (with_exit && carried) {
    if (const TextResult<void> usable = check_custom_exit(options); !usable) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 自定义出口无法写出，已略去，节点照常启动: {}",
               usable.error());
      with_exit = false;
    }
  }
  if (!carried && !with_exit) {
    LOG_ERROR(kGeneratorLog, "[MihomoGenerator] generate 失败: 0 个有效节点 (输入 {0}, 跳过 {0})",
              nodes.size());
    return fail("没有有效的代理节点");
  }
  add_node_selector(outbounds, options.selected_node);
  if (with_exit) TRY(add_custom_exit(outbounds, named, options));
  return outbounds;
}

}  // namespace nimbo
