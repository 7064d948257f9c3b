#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "config/text_list.h"

namespace nimbo {

/// Where the traffic of "proxy" rules goes.
struct RuleTargets {
  std::map<std::string, std::string> label_groups;  ///< Label to the name of its group.
  std::string main_target;                          ///< For every other label.
};

/// Appends the engine's rules for one rule group of a rule document. A value that the engine would
/// refuse is left out.
void singbox_rule_to_clash_lines(const RuleTargets& targets, TextList& rules, const Json& group);

/// Appends "{type},{value},{policy}", unless the value would spoil the line.
void append_rule(TextList& rules, std::string_view type, std::string_view value,
                 std::string_view policy);

}  // namespace nimbo
