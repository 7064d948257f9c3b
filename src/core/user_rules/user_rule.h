#pragma once

#include <string_view>

#include "base/result.h"

namespace nimbo {

/// One routing rule, as the user typed it.
struct UserRule {
  std::string_view label;  ///< With the outbound, it names the rule's group.
  std::string_view outbound;
  std::string_view type;  ///< As the engine spells it, in any letter case: "DOMAIN-SUFFIX".
  std::string_view pattern;
};

/// The match list of a rule group that holds rules of this type; "engine_rule_type_unsupported" for
/// a type that users cannot edit.
Result<std::string_view> rule_type_field(std::string_view type);

/// Whether the rule makes exactly one line that the engine takes. Blanks round the outbound and the
/// pattern do not count. Fails with "engine_outbound_invalid" or with a `rule_input_error`.
Result<void> validate_user_rule(const UserRule& rule);

/// "internal_protocol". The detail goes only to the log.
CoreError rule_input_error(std::string_view detail);

}  // namespace nimbo
