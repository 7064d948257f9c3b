#include "subscription/draft.h"

#include <algorithm>

#include "base/text.h"
#include "log/log.h"
#include "node/identity.h"
#include "subscription/caps.h"
#include "subscription/fields.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_subscription::parser"};

constexpr size_t kMaxSkipsLogged = 100;
// Only until the document's nodes are all read.
constexpr std::string_view kDialerName = "dialer-proxy";

std::string_view without_brackets(std::string_view host) {
  return trim_end(trim_start(trim(host), "["), "]");
}

// A listener's form ("[::1]:1000,[::1]:2000", ":1000,:2000") names no one server to connect to.
std::optional<std::string_view> single_host(std::string_view server) {
  server = trim(server);
  if (server.size() > 1 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  if (server.find_first_of("[],") != server.npos) return std::nullopt;
  return server;
}

WebSocketTransport websocket_of(const TransportDraft& draft) {
  WebSocketTransport websocket{draft.path.value_or("/"), draft.headers};
  if (draft.host) websocket.headers["Host"] = *draft.host;
  // The engine reads early data from the path too, which is where share links have it.
  if (draft.max_early_data.value_or(0) > 0 && !websocket.path.contains('?')) {
    websocket.path += fmt::format("?ed={}", *draft.max_early_data);
  }
  return websocket;
}

}  // namespace

void NodeDraft::set_hop_ports(std::string ports) {
  if (!port) port = parse_digits<uint16_t>(trim(ports.substr(0, ports.find_first_of(",-/"))));
  extra["ports"] = std::move(ports);
}

void NodeDraft::add_local_addresses(const YamlNode& addresses) {
  for (const std::string& range : field_list(addresses).value_or(std::vector<std::string>())) {
    const std::string_view address = std::string_view(range).substr(0, range.find('/'));
    extra.emplace(address.contains(':') ? "ipv6" : "ip", without_brackets(address));
  }
}

void NodeDraft::set_dialer_name(std::string name) { extra[kDialerName] = std::move(name); }

void TransportDraft::add_headers(const YamlNode& mapping) {
  for (const auto& [name, field] : mapping.members()) {
    const auto value = field.is_sequence() ? field_first(field) : field_text(field);
    if (!value) continue;
    if (equals_ignore_ascii_case(name, "host")) {
      host = value;
    } else {
      headers[name] = *value;
    }
  }
}

void TransportDraft::set_hosts(const YamlNode& hosts) {
  auto list = field_list(hosts);
  if (!list) return;
  host = list->front();
  if (list->size() > 1) other_hosts.emplace(std::next(list->begin()), list->end());
}

TextResult<Transport> TransportDraft::finish() const {
  const std::string kind = to_ascii_lower(network);
  if (kind.empty() || kind == "tcp" || kind == "raw" || kind == "none") return TcpTransport{};
  if (kind == "ws" || kind == "websocket") return websocket_of(*this);
  if (kind == "h2") return Http2Transport{host, path, other_hosts};
  if (kind == "grpc") return GrpcTransport{service_name.value_or(""), user_agent, ping_interval};
  if (kind == "httpupgrade") {
    return HttpUpgradeTransport{path.value_or("/"), host,
                                headers.empty() ? std::nullopt : std::optional(headers),
                                fast_open ? std::optional(true) : std::nullopt};
  }
  return unsupported_in_entry("传输方式", network);
}

void link_dialer_nodes(std::vector<StandardNode>& nodes) {
  std::map<std::string_view, std::string_view> ids;
  for (const StandardNode& node : nodes) ids.try_emplace(node.name, node.id);
  for (StandardNode& node : nodes) {
    const Json* hop = node.extra.find(kDialerName);
    if (!hop) continue;
    Json extra = node.extra.entries();
    extra.erase(kDialerName);
    const auto found = ids.find(*as_text(*hop));
    if (found != ids.end() && found->second != node.id) extra[kDialerNodeKey] = found->second;
    node.extra = NodeExtra(std::move(extra));
  }
}

std::unexpected<std::string> unsupported_in_entry(std::string_view what, std::string_view name) {
  const bool is_word = !name.empty() && name.size() <= 16 && std::ranges::all_of(name, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '+';
  });
  return fail(fmt::format("不支持的{} {}", what, is_word ? name : "?"));
}

void NodeCollector::add(TextResult<NodeDraft> entry) {
  const auto accepted = accept(std::move(entry));
  if (accepted || ++skipped_ > kMaxSkipsLogged) return;
  LOG_WARN(kLog, "[Subscription] 跳过条目 format={} entry={} reason={}", format_,
           nodes_.size() + skipped_, accepted.error());
}

TextResult<void> NodeCollector::accept(TextResult<NodeDraft> entry) {
  NodeDraft draft = TRY(std::move(entry));
  // The engine's Trojan has no such disguise: it would send the stream bare, to no avail.
  if (std::holds_alternative<TrojanProtocol>(draft.protocol) &&
      std::holds_alternative<HttpTransport>(*transport_of(draft.protocol))) {
    return unsupported_in_entry("传输方式", "http");
  }
  const auto host = single_host(draft.server);
  if (!host) return fail("服务器地址不是单个主机");
  const std::string_view server = *host;
  if (server.empty()) return fail("缺少服务器地址");
  if (!draft.port) return fail("端口缺失或非法");
  // One more than the cap says that the document is over it; the parser refuses it then.
  if (nodes_.size() > kMaxSubscriptionNodes) return {};

  if (is_blank(draft.name)) draft.name = fmt::format("{}:{}", server, *draft.port);
  draft.tls.enabled = draft.tls.enabled || draft.tls.reality || requires_tls(draft.protocol);
  StandardNode& node = nodes_.emplace_back(StandardNode{
      .name = std::move(draft.name),
      .server = std::string(server),
      .port = *draft.port,
      .protocol = std::move(draft.protocol),
      .tls = draft.tls.enabled ? std::move(draft.tls) : TlsConfig(),
      .group = std::move(draft.group),
      .extra = NodeExtra(std::move(draft.extra)),
  });
  node.id = derive_node_id(node);
  return {};
}

std::vector<StandardNode> NodeCollector::finish() && {
  LOG_AT(skipped_ > kMaxSkipsLogged ? LogLevel::Warn : LogLevel::Debug, kLog,
         "[Subscription] 解析完成 format={} nodes={} skipped={}", format_, nodes_.size(), skipped_);
  return std::move(nodes_);
}

}  // namespace nimbo
