#include "config/document/exit_chain.h"

#include <algorithm>

#include "config/document/generator_log.h"
#include "config/document/node_proxy.h"
#include "config/document/optional_keys.h"
#include "config/document/wireguard_keys.h"
#include "config/yaml_writer.h"

namespace nimbo {
namespace {

using Dialer = std::optional<std::string>;

OrderedJson build_plain_exit(const CustomExit& exit, bool has_nodes) {
  OrderedJson proxy = {{"name", kExitProxyName},
                       {"type", exit.exit_type == ExitType::Http ? "http" : "socks5"},
                       {"server", exit.server},
                       {"port", exit.port}};
  if (has_nodes) proxy["dialer-proxy"] = kProxyGroupName;
  set_if_present(proxy, "username", exit.username);
  set_if_present(proxy, "password", exit.password);
  // Without it the engine sends the UDP of the rules that lead here DIRECT.
  if (exit.exit_type == ExitType::Socks5) proxy["udp"] = true;
  return proxy;
}

void log_wireguard_input(const CustomExit& exit) {
  const auto addresses =
      exit.local_address.empty() ? std::nullopt : std::optional(exit.local_address);
  LOG_WARN(kGeneratorLog,
           "[MihomoGenerator] 🔬 WG 输入: server={}, port={}, priv_key_len={}, peer_pub_len={}, "
           "local_addr={}, reserved={}, mtu={}",
           exit.server, exit.port, exit.private_key.value_or("").size(),
           exit.peer_public_key.value_or("").size(), debug_form(addresses),
           debug_form(exit.reserved), debug_form(exit.mtu));
}

// A handshake wrapped in TCP does not get through to WARP, so it dials through the nodes that carry
// UDP natively. Returns the group to dial through.
std::string add_udp_group(Outbounds& outbounds, std::span<const NamedNode> nodes) {
  const NameSet usable(outbounds.node_names.begin(), outbounds.node_names.end());
  TextList members;
  for (const auto& [name, node] : nodes) {
    if (runs_over_udp(node.protocol) && carries_udp(node) && usable.contains(name)) {
      members.push_back(name);
    }
  }
  if (members.empty()) {
    LOG_ERROR(kGeneratorLog,
              "[MihomoGenerator] ❌ WARP 无法工作：订阅里没有任何原生 UDP/QUIC "
              "节点（hysteria2/tuic/wireguard/hysteria），anytls/vmess/ss/trojan 的 UoT 封装会让 "
              "WG 握手包被 Cloudflare 丢。请切到含原生 UDP 节点的订阅。");
    return kProxyGroupName;
  }
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] ✓ 生成 PROXY-UDP 专用子组（WARP dialer 用）: {}",
           debug_form(members));
  outbounds.groups.push_back({kUdpGroupName, std::move(members)});
  return kUdpGroupName;
}

void log_selected_node(std::span<const NamedNode> nodes, const std::optional<std::string>& selected,
                       std::string_view dialer) {
  const auto node =
      selected ? std::ranges::find(nodes, *selected, &NamedNode::name) : nodes.begin();
  if (node == nodes.end()) return;
  LOG_INFO(
      kGeneratorLog,
      "[MihomoGenerator] 用户 UI PROXY 选中节点 '{}' ({}), WARP dialer 走 '{}'（独立于 PROXY）",
      node->name, protocol_type_name(node->node.protocol), dialer);
}

TextResult<void> add_wireguard(Outbounds& outbounds, std::string_view name, const CustomExit& exit,
                               const Dialer& dialer) {
  OrderedJson proxy = TRY(build_custom_exit_wireguard(name, exit, dialer));
  outbounds.proxies.push_back(std::move(proxy));
  return {};
}

TextResult<void> add_warp_over_proxy(Outbounds& outbounds, const CustomExit& exit,
                                     const Dialer& dialer) {
  TRY(add_wireguard(outbounds, kExitProxyName, exit, dialer));
  OrderedJson shown = outbounds.proxies.back();
  if (shown.contains("private-key")) shown["private-key"] = "***";
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 🔬 WG proxy WarpOverProxy 完整配置: {}",
           write_yaml(shown).value_or(""));
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] WarpOverProxy: {}:{}, dialer={}", exit.server,
           exit.port, debug_form(dialer));
  return {};
}

TextResult<void> add_proxy_over_warp(Outbounds& outbounds, const CustomExit& exit) {
  // A node reached through another is reached through WARP by way of that one.
  for (OrderedJson& proxy : outbounds.proxies) {
    if (!proxy.contains("dialer-proxy")) proxy["dialer-proxy"] = kExitProxyName;
  }
  TRY(add_wireguard(outbounds, kExitProxyName, exit, std::nullopt));
  LOG_WARN(kGeneratorLog,
           "[MihomoGenerator] ProxyOverWarp: WireGuard 直连, {} 个节点加 dialer-proxy={}",
           outbounds.node_names.size(), kExitProxyName);
  // The node is the last hop here, so rules lead to the nodes.
  if (!outbounds.node_names.empty()) outbounds.main_target = kProxyGroupName;
  return {};
}

TextResult<void> add_warp_in_warp(Outbounds& outbounds, const CustomExit& inner,
                                  const std::optional<CustomExit>& outer, const Dialer& dialer) {
  TRY(add_wireguard(outbounds, kExitProxyName, inner, dialer));
  if (!outer) {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] WarpInWarp: 缺少第二帐户，降级为 WarpOverProxy");
    return {};
  }
  if (const TextResult<void> usable = check_custom_exit_wireguard(kOuterExitProxyName, *outer);
      !usable) {
    LOG_WARN(kGeneratorLog,
             "[MihomoGenerator] WarpInWarp: 第二帐户无法写出，降级为 WarpOverProxy: {}",
             usable.error());
    return {};
  }
  TRY(add_wireguard(outbounds, kOuterExitProxyName, *outer, kExitProxyName));
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] WarpInWarp: 内层 dialer={}, 外层 dialer={}",
           debug_form(dialer), kExitProxyName);
  return {};
}

TextResult<void> add_wireguard_chain(Outbounds& outbounds, std::span<const NamedNode> nodes,
                                     const GeneratorOptions& options, WarpMode mode) {
  const CustomExit& exit = *options.custom_exit;
  log_wireguard_input(exit);
  const std::string group = add_udp_group(outbounds, nodes);
  log_selected_node(nodes, options.selected_node, group);

  const Dialer dialer = nodes.empty() ? std::nullopt : Dialer(group);
  if (mode == WarpMode::WarpOverProxy) return add_warp_over_proxy(outbounds, exit, dialer);
  if (mode == WarpMode::ProxyOverWarp) return add_proxy_over_warp(outbounds, exit);
  return add_warp_in_warp(outbounds, exit, options.custom_exit2, dialer);
}

}  // namespace

TextResult<void> check_custom_exit(const GeneratorOptions& options) {
  const CustomExit& exit = *options.custom_exit;
  if (exit.exit_type != ExitType::WireGuard) return {};
  return check_custom_exit_wireguard(kExitProxyName, exit);
}

TextResult<void> add_custom_exit(Outbounds& outbounds, std::span<const NamedNode> nodes,
                                 const GeneratorOptions& options) {
  const CustomExit& exit = *options.custom_exit;
  const WarpMode mode = options.warp_mode.value_or(WarpMode::WarpOverProxy);
  outbounds.main_target = kExitGroupName;
  if (exit.exit_type == ExitType::WireGuard) {
    TRY(add_wireguard_chain(outbounds, nodes, options, mode));
  } else {
    outbounds.proxies.push_back(build_plain_exit(exit, !nodes.empty()));
  }

  const auto outermost = outbounds.proxies.back()["name"].get<std::string>();
  outbounds.groups.push_back({kExitGroupName, {outermost}});
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] 自定义出口: type={}, mode={}, exit_proxy={}",
           exit_type_name(exit.exit_type), mode, outermost);
  return {};
}

}  // namespace nimbo
