#pragma once

// What the controller's description of its proxies and groups (GET /proxies) means to us.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "engine/progress_wait.h"

namespace nimbo {

/// Whether a proxy of this type, in any letter case, is a policy group rather than a node.
bool is_group_type(std::string_view type);

/// "DIRECT", "GLOBAL" and the like, in any letter case.
bool is_builtin_policy_name(std::string_view name);
/// A built-in policy, a custom exit or a part of the pre-proxy: no node of a subscription.
bool is_special_group_member(std::string_view name);
/// Every special member but "DIRECT".
bool is_hidden_group_member(std::string_view name);
/// The first member that is not special; nothing when all are.
std::optional<std::string> first_real_group_member(std::span<const std::string> members);

/// The members of a group, in order.
std::vector<std::string> group_member_names(const Json& group);
/// The delay that the engine measured last for a node or a group; nothing when that test failed.
std::optional<uint32_t> last_history_delay(const Json& proxy);

/// The selector in which the user's choice of node lives.
std::optional<std::string> find_main_group(const Json& snapshot);

/// Nothing on any failure.
std::optional<Json> fetch_proxies_snapshot(uint16_t port, Millis timeout,
                                           std::stop_token stop = {});
/// Within `bound`, kept while `progress`, the engine's processor time, grows.
std::optional<Json> fetch_proxies_snapshot(uint16_t port, ProgressBound bound,
                                           const ProgressSource& progress,
                                           std::stop_token stop = {});
/// The engine's groups alone, in the form of `fetch_proxies_snapshot`: what a group's members
/// are, groups or not, reads the same from it. On a router's processor the engine takes seconds to
/// write its whole list of thousands of nodes, and a tenth of that for its groups. As that one.
std::optional<Json> fetch_groups_snapshot(uint16_t port, ProgressBound bound,
                                          const ProgressSource& progress,
                                          std::stop_token stop = {});

/// A refusal is "net_http_status" with the status; no answer is "engine_api_request_failed".
Result<void> select_node_in_group(uint16_t port, std::string_view group, std::string_view name);

}  // namespace nimbo
