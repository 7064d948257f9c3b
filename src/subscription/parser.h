#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "node/standard_node.h"
#include "subscription/error.h"

namespace nimbo {

/// Keeps no state: any thread may call.
class SubscriptionParser {
 public:
  /// The nodes, in order, of a list of share links (plain or in Base64) or of a Clash, sing-box or
  /// SIP008 document. An entry that cannot be read is skipped with a warning, so the list may be
  /// empty; a document in none of the formats, or over a cap of `caps.h`, is an error.
  static Result<std::vector<StandardNode>, SubscriptionError> parse(std::string_view document);
};

}  // namespace nimbo
