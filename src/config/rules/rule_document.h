#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// A rule document is a JSON object whose "rules" are rule groups in sing-box's form: an
// "outbound", a "_label" and match lists. The user's rule file starts as a copy of the default one.

namespace nimbo {

/// The user's rule document, in the data directory.
inline constexpr std::string_view kUserRulesFileName = "user_rules.json";

/// The match lists that a rule group may have.
inline constexpr std::array<std::string_view, 10> kRuleMatchKeys = {
    "domain_suffix", "domain_keyword", "domain",       "ip_cidr", "geoip",
    "geosite",       "rule_set",       "process_name", "port",    "ip_port"};

/// The built-in document: the bytes of data/default_rules.json, and the same parsed on first use.
std::string_view default_rule_document_text();
const Json& default_rule_document();

/// The user's document from the parent of `engine_work_dir`; the built-in one when there is no
/// such directory or file, or when the file is damaged.
Json load_rule_document(const std::optional<std::string>& engine_work_dir);

/// Rule groups, each list in the order of the document.
struct SplitRules {
  std::vector<Json> own;
  std::vector<Json> builtin;
};

/// Divides the array `groups` into what the built-in document holds under the same label and
/// outbound, and what the user added. One group may end up in both lists, each with its share.
SplitRules singbox_rules_to_clash(const Json& groups);

/// The labels that need a policy group of their own: sorted, each once.
std::vector<std::string> proxy_rule_labels(const Json& document);

}  // namespace nimbo
