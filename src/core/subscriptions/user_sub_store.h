#pragma once

// The subscriptions that the user has added, as one encrypted document in the data directory.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "base/result.h"

namespace nimbo {

struct UserSubEntry {
  std::string id;
  std::string url;  ///< A secret. Of an inline entry, the share links themselves.
  std::string name;
  bool enabled = false;
  uint32_t node_count = 0;
  uint64_t last_updated_ms = 0;  ///< 0 for never.
  std::string name_prefix;
  std::optional<bool> use_proxy_on_fetch;  ///< Unset: fetched directly.
  std::optional<bool> dedupe;              ///< Unset: duplicates are dropped.
  std::string kind;

  bool is_inline() const { return kind == "inline"; }
  bool operator==(const UserSubEntry&) const = default;
};

struct UserSubStore {
  std::vector<UserSubEntry> entries;
  std::string strategy;  ///< "replaceAll"; any other text means "merge".
  bool disclaimer_accepted = false;
  /// Stored data exists but cannot be used. The store is then empty, and must not be saved.
  bool load_error = false;

  /// The first entry with this id, or null.
  UserSubEntry* find(std::string_view id);
  size_t enabled_count() const;
  uint64_t node_total() const;
  /// Whether the user's nodes take the place of all others, given the operator's switch.
  bool replaces_all(bool feature_on) const;
};

std::string user_sub_store_path(std::string_view data_dir);

/// Excludes other threads and, unless the lock file fails, other processes. Hold one from a load to
/// its save, and never across a fetch.
class UserSubStoreGuard {
 public:
  explicit UserSubStoreGuard(std::string_view data_dir);

  /// Unusable data is moved aside, and every load reports `load_error` until someone puts a good
  /// file back or removes the sentinel beside it.
  UserSubStore load() const;
  /// Fails with "internal_unexpected", and then leaves the file as it was.
  Result<void> save(const UserSubStore& store) const;

 private:
  const std::string path_;
  const std::lock_guard<std::mutex> thread_lock_;
  const std::optional<FileLockGuard> process_lock_;
};

/// One locked load, for a caller that changes nothing.
UserSubStore read_user_sub_store(std::string_view data_dir);

}  // namespace nimbo
