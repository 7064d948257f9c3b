#include "engine/campus_nodes.h"

#include <algorithm>

#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::manager"};

void fill_if_empty(std::optional<std::string>& name, const std::string& host) {
  if (!name || name->empty()) name = host;
}

void name_host(Transport& transport, const std::string& host) {
  const auto is_host = [](const auto& header) {
    return equals_ignore_ascii_case(header.first, "host");
  };
  if (auto* websocket = std::get_if<WebSocketTransport>(&transport)) {
    if (std::ranges::none_of(websocket->headers, is_host)) websocket->headers["Host"] = host;
  } else if (auto* http = std::get_if<HttpTransport>(&transport)) {
    if (std::ranges::none_of(http->headers, is_host)) http->headers["Host"] = {host};
  } else if (auto* http2 = std::get_if<Http2Transport>(&transport)) {
    fill_if_empty(http2->host, host);
  } else if (auto* upgrade = std::get_if<HttpUpgradeTransport>(&transport)) {
    fill_if_empty(upgrade->host, host);
  }
}

void send_to_address(StandardNode& node, const std::string& address) {
  if (node.tls.enabled) fill_if_empty(node.tls.server_name, node.server);
  if (Transport* transport = transport_of(node.protocol)) name_host(*transport, node.server);
  LOG_INFO(kLog, "[EngineManager] CampusNet server 替换 node={} {} -> {}", node.name, node.server,
           address);
  node.server = address;
}

}  // namespace

std::optional<std::vector<StandardNode>> with_campus_addresses(std::span<const StandardNode> nodes,
                                                               const ResolvedHosts& resolved) {
  const auto on_campus = [&](const StandardNode& node) { return resolved.contains(node.server); };
  if (std::ranges::none_of(nodes, on_campus)) return std::nullopt;
  std::vector<StandardNode> rewritten(nodes.begin(), nodes.end());
  for (StandardNode& node : rewritten) {
    if (on_campus(node)) send_to_address(node, resolved.at(node.server));
  }
  return rewritten;
}

}  // namespace nimbo
