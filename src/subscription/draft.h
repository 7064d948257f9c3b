#pragma once

// What the formats share: each fills a NodeDraft from an entry, and a NodeCollector makes the
// nodes, so that one node comes out the same however it was written.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/yaml.h"
#include "node/standard_node.h"

namespace nimbo {

struct NodeDraft {
  std::string name;
  std::string server;
  std::optional<uint16_t> port;
  Protocol protocol;
  TlsConfig tls;
  std::optional<std::string> group;
  Json extra;

  /// "443,5000-6000". The first port serves when the entry names no other.
  void set_hop_ports(std::string ports);
  /// A WireGuard interface's addresses: a list, or a text with commas.
  void add_local_addresses(const YamlNode& addresses);
  /// The name of the entry of the same document that the engine reaches this one through, which
  /// `link_dialer_nodes` turns into that node's id.
  void set_dialer_name(std::string name);
};

struct TransportDraft {
  std::string network;  ///< "tcp" (or empty), "ws", "h2", "grpc", "quic" or "httpupgrade".
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::vector<std::string>> other_hosts;  ///< HTTP/2's, after `host`.
  std::map<std::string, std::string> headers;
  std::optional<std::string> service_name;
  std::optional<std::string> user_agent;  ///< gRPC's.
  std::optional<uint32_t> ping_interval;  ///< gRPC's, in seconds.
  std::optional<uint32_t> max_early_data;
  bool fast_open = false;  ///< HTTP upgrade's.

  /// A Host among them, in any letter case, goes to `host`.
  void add_headers(const YamlNode& mapping);
  /// A list of hosts, or a text with commas.
  void set_hosts(const YamlNode& hosts);
  /// Fails for any other network, QUIC included, which the engine has not: read as another one,
  /// such a node could never connect.
  TextResult<Transport> finish() const;
};

/// "不支持的协议 hysteria", with no more of `name` than is safe to log.
std::unexpected<std::string> unsupported_in_entry(std::string_view what, std::string_view name);

/// Gives each node that names another of `nodes` as its hop that node's id, which outlives the
/// renaming of both. A name of anything but another node of the document (a group, a built-in) is
/// left out, and the node connects directly.
void link_dialer_nodes(std::vector<StandardNode>& nodes);

/// Gathers the nodes of one document.
class NodeCollector {
 public:
  /// `format` names the document's format in the log.
  explicit NodeCollector(std::string_view format) : format_(format) {}

  /// Logs and skips an entry that failed or is incomplete. Its error must hold no credential.
  void add(TextResult<NodeDraft> entry);

  std::vector<StandardNode> finish() &&;

 private:
  TextResult<void> accept(TextResult<NodeDraft> entry);

  std::string_view format_;
  std::vector<StandardNode> nodes_;
  size_t skipped_ = 0;
};

}  // namespace nimbo
