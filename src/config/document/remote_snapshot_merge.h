#pragma once

#include "config/document/outbounds.h"
#include "config/document/rules_section.h"
#include "config/rules/remote_rule_state.h"

namespace nimbo {

/// Merges the snapshot's documents in order, passing over those that this engine cannot use.
/// Returns whether one of them replaced the built-in rules.
bool merge_remote_snapshot(RulesSection& section, const RemoteRuleSnapshot& snapshot,
                           const Outbounds& outbounds);

}  // namespace nimbo
