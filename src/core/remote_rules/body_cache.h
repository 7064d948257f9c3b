#pragma once

// The last good body of each text source, so that a source that is slow or down still counts.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace nimbo {

struct CachedDoc {
  uint64_t fetched_ms = 0;
  std::string body;

  /// Zero for a time in the future.
  Millis age(uint64_t now_ms) const;
};

/// One caller's copy of the cache, by address.
class RemoteRuleCache {
 public:
  /// A file that is missing or unusable gives an empty cache. A body over `kMaxRuleSourceBytes`
  /// is left out, and out of the file at the next save.
  explicit RemoteRuleCache(std::string_view data_dir);

  /// Null when there is none.
  const CachedDoc* find(const std::string& url) const;
  const CachedDoc& put(const std::string& url, CachedDoc doc);
  void keep_only(const std::set<std::string>& urls);

  /// Makes this copy's changes, if any, in the file as it is now: what others have saved since the
  /// load stays.
  Result<void> save() &&;

 private:
  const std::string path_;
  std::map<std::string, CachedDoc> docs_;
  std::set<std::string> changed_;  ///< Put or removed.
};

std::string remote_rule_cache_path(std::string_view data_dir);

}  // namespace nimbo
