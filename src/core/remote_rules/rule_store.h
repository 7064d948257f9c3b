#pragma once

// The rule sources that the user has added, as one encrypted document in the data directory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "base/result.h"

namespace nimbo {

/// What a source held when it was last fetched. All empty for one that never was.
struct SourceInspection {
  std::string format;
  std::string engine;
  std::string behavior;  ///< "domain" or "ipcidr" for a binary rule set; empty for a text.
  std::vector<std::string> cached_dns_servers;
  uint64_t last_updated_ms = 0;
  uint32_t rule_count = 0;

  bool operator==(const SourceInspection&) const = default;
};

struct RemoteRuleEntry {
  std::string id;
  std::string url;  ///< May carry a token.
  std::string name;
  std::string outbound;  ///< "proxy", "direct" or "reject".
  std::string strategy;  ///< "merge" or "replaceAll"; empty to follow the store's.
  SourceInspection inspection;

  bool operator==(const RemoteRuleEntry&) const = default;
};

struct RemoteRuleStore {
  std::vector<RemoteRuleEntry> entries;
  std::string strategy;  ///< "replaceAll"; any other text means "merge".

  bool has_url(std::string_view url) const;
};

std::string remote_rule_store_path(std::string_view data_dir);

/// Excludes other threads and processes. Hold one from a load to its save, and never across a
/// fetch.
class RemoteRuleStoreGuard {
 public:
  explicit RemoteRuleStoreGuard(std::string_view data_dir);

  /// Brings a store of an earlier version up to date. One that is missing or makes no sense is
  /// empty; one that cannot be read just now is "internal_unexpected".
  Result<RemoteRuleStore> load() const;
  /// A file that makes no sense is moved aside first. Fails with "internal_unexpected".
  Result<void> save(const RemoteRuleStore& store) const;

 private:
  RemoteRuleStore migrate_legacy_store() const;
  void migrate_blob_urls(RemoteRuleStore& store) const;
  void remove_legacy_store() const;

  const std::string path_;
  const std::string legacy_path_;
  const Result<FileLockGuard, LockError> lock_;  ///< Without it, loads work and saves fail.
};

/// One locked load, for a caller that changes nothing. Where there is no store, it creates no file.
Result<RemoteRuleStore> load_remote_rule_store(std::string_view data_dir);

/// The address of the file that a code-hosting site's "blob" page shows; any other as it is.
std::string blob_url_to_raw(std::string_view url);

}  // namespace nimbo
