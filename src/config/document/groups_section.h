#pragma once

#include <span>

#include "config/document/outbounds.h"
#include "config/rules/remote_rule_state.h"
#include "config/rules/rule_conversion.h"

namespace nimbo {

/// Adds a selector for each label that can name one, and says where each label's rules go. A
/// selector starts on the policy that the operator's template gives its label, if any.
RuleTargets add_label_groups(Outbounds& outbounds, std::span<const std::string> labels,
                             std::span<const RemoteRuleDoc> remote_docs);

/// Adds the groups of the operator's templates.
void add_template_groups(Outbounds& outbounds, std::span<const RemoteRuleDoc> remote_docs);

/// Adds the selector that the engine uses in global mode.
void add_global_group(Outbounds& outbounds);

/// Removes the label and template groups to which none of the `policies` leads, directly or through
/// other groups. Returns whether a label group was among them.
bool prune_unreferenced_groups(Outbounds& outbounds, NameSet policies);

}  // namespace nimbo
