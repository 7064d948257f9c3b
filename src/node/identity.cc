#include "node/identity.h"

#include <algorithm>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "node/node_json.h"

namespace nimbo {
namespace {

std::string signature_of(const StandardNode& node) {
  return fmt::format("{}\x01{}\x01{}\x01{}\x01{}", node.name, node.server, node.port,
                     dump_json(serialize_protocol_value(node.protocol)),
                     dump_json(serialize_tls_config_value(node.tls)));
}

}  // namespace

std::string node_dedup_key(const Json& node) {
  const auto dump_member = [&](const char* key) {
    return node.contains(key) ? dump_json(node[key]) : "";
  };
  const auto port = as_integer<uint64_t>(member(node, "port"));
  std::string key = fmt::format(
      "{}|{}:{}|{}|{}", text_at(member(node, "protocol"), "type", text_at(node, "protocol")),
      to_lower(text_at(node, "server")), port ? fmt::to_string(*port) : "", dump_member("protocol"),
      dump_member("tls"));
  // A plugin, a multiplexer or other ports make another node. Without them the key is as it was.
  if (!members(member(node, "extra")).empty()) key += "|" + dump_member("extra");
  return key;
}

std::string node_dedup_key(const StandardNode& node) {
  return node_dedup_key(serialize_node_value(node));
}

std::string node_set_signature(std::span<const StandardNode> nodes) {
  std::vector<std::string> signatures(nodes.size());
  std::ranges::transform(nodes, signatures.begin(), signature_of);
  std::ranges::sort(signatures);
  return join(signatures, "\x02");
}

std::string derive_node_id(const StandardNode& node) { return sha256_hex16(signature_of(node)); }

}  // namespace nimbo
