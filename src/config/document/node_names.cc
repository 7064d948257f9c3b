#include "config/document/node_names.h"

#include <unordered_map>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "config/document/outbounds.h"
#include "config/rules/group_labels.h"

namespace nimbo {
namespace {

constexpr std::string_view kPreProxyPrefix = "PreProxy-";

constexpr std::string_view kReservedForNodes[] = {
    "direct", "block", "proxy", "dns-out", "custom-exit", "custom-exit-2", "preproxy-in"};

uint16_t endpoint_hash(const StandardNode& node) {
  std::string bytes = to_lower(node.server);
  bytes += {'\xFF', static_cast<char>(node.port & 0xFF), static_cast<char>(node.port >> 8)};
  return static_cast<uint16_t>(siphash13(bytes));
}

class NodeNamer {
 public:
  std::string name(const StandardNode& node) {
    // Whole, as the stored list has it, so that a selection by that name finds the node.
    std::string_view given = node.name;
    const bool had_prefix = given.starts_with(kPreProxyPrefix);
    while (given.starts_with(kPreProxyPrefix)) given.remove_prefix(kPreProxyPrefix.size());

    std::string base =
        is_blank(given) ? fmt::format("{}:{}", node.server, node.port) : std::string(given);
    if (!had_prefix && take(base)) return base;
    return take_numbered(fmt::format("{}-{:04x}", base, endpoint_hash(node)));
  }

 private:
  bool take(const std::string& name) {
    if (is_reserved_outbound_name(name) || is_listed(kReservedForNodes, name)) return false;
    return !is_label_group_name(name) && taken_.insert(name).second;
  }

  // Goes on where the stem's last search ended; thousands of nodes may share one.
  std::string take_numbered(const std::string& stem) {
    for (size_t& number = last_number_[stem];;) {
      std::string candidate = ++number == 1 ? stem : stem + fmt::to_string(number);
      if (take(candidate)) return candidate;
    }
  }

  NameSet taken_;
  std::unordered_map<std::string, size_t> last_number_;
};

}  // namespace

std::vector<NamedNode> name_nodes(std::span<const StandardNode> nodes) {
  NodeNamer namer;
  std::vector<NamedNode> named;
  named.reserve(nodes.size());
  for (const StandardNode& node : nodes) named.push_back({namer.name(node), node});
  return named;
}

}  // namespace nimbo
