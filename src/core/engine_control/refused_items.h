#pragma once

// The items of a refused document that the settling may leave out: which one the engine's reason
// names, how the user reads it, and whether the proxy runs without it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "config/generator_options.h"

namespace nimbo {

/// An item of a document by its kind and its name.
struct RefusedItem {
  enum class Kind { Node, Group, Rule, Listener, Host, DnsServer, ProviderKey, RuleProvider };
  Kind kind;
  std::string name;
};

/// The item of `document` that `reason` names by its name, or by its place where the engine counts
/// as the document does; nothing where it names none. Nodes numbered so are not among them: the
/// probes see to those.
std::optional<RefusedItem> named_item(std::string_view reason, const YamlNode& document);

/// The item in the words of the web interface ("节点「HK 01」"), with secrets masked.
std::string describe(const RefusedItem& item);

/// Whether the proxy can run without `item`: not without a built-in group or the final rule.
bool may_go(const RefusedItem& item, const YamlNode& document);

/// The list of `left_out` that holds the items of `kind`.
std::vector<std::string>& left_out_list(RefusedItem::Kind kind, LeftOutParts& left_out);

}  // namespace nimbo
