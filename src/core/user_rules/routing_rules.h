#pragma once

// Every routing rule as one flat list, for the web interface to show.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace nimbo {

struct ClashRulesUrl;

struct RoutingRule {
  enum class Source {
    System,
    Document,  ///< The user's own rules and the default ones alike.
    Remote,
  };

  Source source = Source::System;
  std::string type;
  std::string pattern;
  std::string outbound;
  std::optional<std::string> label{};  ///< A remote rule set has its priority here.
  std::optional<std::string> url{};
};

Json routing_rule_json(const RoutingRule& rule);

/// In the order in which they apply: the system's first rules, what the user added to the rule
/// `document`, the `remote` rule sets, the document's default rules, the system's last.
std::vector<RoutingRule> routing_rules(const Json& document, std::span<const ClashRulesUrl> remote);

}  // namespace nimbo
