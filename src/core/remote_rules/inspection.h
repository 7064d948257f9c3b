#pragma once

// Fetching a source to see what it holds. An address that ends in ".mrs" is taken for a binary rule
// set, and fails with "config_rule_mrs_invalid" when it is none.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/rules/rule_action.h"
#include "core/remote_rules/rule_store.h"

namespace nimbo {

class CoreHttp;
class RemoteRuleCache;

/// Puts the body of a text source in `cache`. One without rules, where the cached one has some, is
/// "config_rule_no_rules" instead.
Result<SourceInspection> fetch_and_inspect_source(const CoreHttp& http, RemoteRuleCache& cache,
                                                  const std::string& url, RuleAction outbound);

struct RulePreview {
  std::string content;  ///< The first 3000 lines or entries, and at most about 256 KiB.
  std::vector<std::string> top_keys;
  std::string format;
  std::string engine;
  std::string behavior;
  uint32_t rules_count = 0;
  bool carries_policy = false;
  bool requires_asn = false;
  bool asn_db_present = false;

  bool has_rules_section() const { return rules_count != 0; }
};

/// Stores nothing. The ASN database is looked for in `engine_work_dir`.
Result<RulePreview> preview_source(const CoreHttp& http, const std::string& url,
                                   RuleAction outbound, const std::string& engine_work_dir);

/// The start of a text, and a line "…" when there is more.
std::string preview_content_sample(std::string_view text);

}  // namespace nimbo
