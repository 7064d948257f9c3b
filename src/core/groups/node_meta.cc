#include "core/groups/node_meta.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "node/labels.h"

namespace nimbo {
namespace {

std::string protocol_text(const Json& node) {
  const Json& protocol = member(node, node.contains("protocol") ? "protocol" : "type");
  if (protocol.is_string()) return protocol.get<std::string>();
  if (member(protocol, "type").is_string()) return text_at(protocol, "type");
  // The form {"vmess": {...}} has the name as its key.
  return members(protocol).empty() ? "" : members(protocol).begin()->first;
}

}  // namespace

std::string format_node_rate(double rate) {
  return fmt::format("{:.{}f}x", rate, rate == std::floor(rate) ? 0 : 1);
}

NodeMeta node_meta_of(const Json& node) {
  NodeMeta meta;
  meta.type_text = protocol_label(protocol_text(node));
  meta.rate = rate_from_node_name(as_double(member(node, "rate")), text_at(node, "name"));
  if (meta.rate) {
    const double rate = *meta.rate;
    meta.rate_text = format_node_rate(rate);
    meta.rate_tier = (rate > 1) - (rate < 1);
  }
  return meta;
}

}  // namespace nimbo
