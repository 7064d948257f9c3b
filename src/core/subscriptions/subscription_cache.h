#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"

namespace nimbo {

struct CachedUserInfo;
struct MultiSourceOutcome;

/// Digests of what identifies an account. Two sets that share one name the same owner.
using OwnerFingerprints = std::set<std::string>;

/// The session token counts besides `account`, which a short-lived process has not learnt yet.
OwnerFingerprints subscription_owner_fingerprints(const CachedUserInfo& account,
                                                  std::string_view session_json,
                                                  std::span<const std::string> urls);

/// Keeps the last good primary subscription, encrypted. Without an owner nothing is written, and a
/// failure is only logged.
void save_subscription_cache(std::string_view data_dir, const OwnerFingerprints& owner,
                             const MultiSourceOutcome& fetched);

/// Nothing when the cache is missing, damaged or another account's.
std::optional<std::vector<StandardNode>> load_subscription_cache(std::string_view data_dir,
                                                                 const OwnerFingerprints& owner);

}  // namespace nimbo
