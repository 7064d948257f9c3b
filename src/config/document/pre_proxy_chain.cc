#include "config/document/pre_proxy_chain.h"

#include "config/document/generator_log.h"
#include "config/document/node_proxy.h"
#include "config/text_list.h"
#include "net/public_hosts.h"

namespace nimbo {

TextResult<TextList> add_pre_proxy_nodes(Outbounds& outbounds, std::span<const StandardNode> nodes,
                                         std::span<const std::string> refused) {
  NameSet taken = outbounds.names();
  TextList chain;
  for (const StandardNode& node : nodes) {
    if (node.name.empty() || is_reserved_outbound_name(node.name) ||
        !taken.insert(node.name).second) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 跳过前置代理节点 {}：名字与已有 proxy 重复",
               node.name);
    } else if (is_listed(refused, node.name)) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 跳过前置代理节点 {}: mihomo 拒绝加载该节点",
               node.name);
    } else if (auto proxy = build_mihomo_proxy(node, node.name)) {
      outbounds.proxies.push_back(*std::move(proxy));
      chain.push_back(node.name);
    } else {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 跳过前置代理节点 {}: {}", node.name,
               proxy.error());
    }
  }
  if (outbounds.proxies.empty()) {
    return fail("前置代理节点全部构建失败且无订阅节点，拒绝生成无效配置");
  }
  return chain;
}

std::optional<OrderedJson> add_pre_proxy_listener(Outbounds& outbounds, const TextList& chain,
                                                  uint16_t port) {
  if (chain.empty()) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] 前置代理节点全部构建失败，跳过 preproxy-in");
    return std::nullopt;
  }
  std::string target = chain.front();
  if (chain.size() > 1) {
    target = kPreProxyGroupName;
    outbounds.groups.push_back(
        {.name = target,
         .members = chain,
         .type = "url-test",
         .options = {{"url", kHealthCheckUrl}, {"interval", 300}, {"tolerance", 100}}});
  }
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] 前置代理集成: target={}, preproxy-in port={}", target,
           port);
  return OrderedJson{{"name", "preproxy-in"},
                     {"type", "mixed"},
                     {"listen", "127.0.0.1"},
                     {"port", port},
                     {"proxy", target}};
}

}  // namespace nimbo
