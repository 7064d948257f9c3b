#pragma once

#include <optional>
#include <string>

#include "base/json_fwd.h"

namespace nimbo {

/// The badges beside a node's name.
struct NodeMeta {
  std::string type_text;
  std::optional<double> rate;
  std::string rate_text;  ///< Empty without a rate.
  int rate_tier = 0;      ///< -1 for a rate below 1, and 1 for one above.
};

/// "2x" or "0.5x".
std::string format_node_rate(double rate);

/// Of a node in its JSON form, however incomplete.
NodeMeta node_meta_of(const Json& node);

}  // namespace nimbo
