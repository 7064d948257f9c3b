#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "engine/progress_wait.h"

namespace nimbo {

struct EngineContext;

/// The chosen member by the name of its group.
using SelectionMap = std::map<std::string, std::string>;

/// The members that the user chose in policy groups, which an engine forgets when it restarts.
/// Thread-safe; between processes the last save wins.
class GroupSelections {
 public:
  GroupSelections(std::string_view data_dir, const EngineContext& engines);

  /// An unusable file is moved aside and reads as empty.
  SelectionMap load_group_selections() const;

  /// Also replaces the entries of groups whose names differ only in letter case.
  Result<void> sync_group_selection(const std::string& group, const std::string& name);

  /// Drops the entries whose group or member the engine at `port` lacks, and counts them. Drops
  /// nothing when that engine does not answer. The engine's list is awaited while `progress`, its
  /// processor time, grows: on a router a list of thousands of nodes takes it a while to write.
  /// A member among the `waiting` nodes, which the engine has yet to judge, is kept for their join.
  Result<size_t> cleanup_stale_group_selections(uint16_t port, const ProgressSource& progress = {},
                                                std::span<const std::string> waiting = {});
  /// The same against `list`, the engine's answer to `GET /proxies` read once for a start.
  Result<size_t> cleanup_against_list(const Json& list, std::span<const std::string> waiting = {});

  /// Sends the entries to the engine at `port` and counts those it took. Begins no further entry
  /// once the `budget` is spent. Unpins the groups that hold no entry, which the engine may have
  /// pinned from its own memory; its list is awaited as by the cleanup, within the budget.
  size_t replay_group_selections(uint16_t port, const ProgressSource& progress = {},
                                 Millis budget = 8s);
  /// The same, with the groups and pins taken from `list`, read once for a start.
  size_t replay_with_list(uint16_t port, const Json& list, Millis budget = 8s);

  /// The engine's groups at `port`, all that the cleanup and the replay read of its list, as they
  /// await it.
  static std::optional<Json> read_engine_list(uint16_t port, const ProgressSource& progress = {});

 private:
  /// Whether a group that the engine lacks may come back with a later configuration.
  bool keep_missing_group(std::string_view group) const;

  /// Loads, changes and saves under the lock. An unchanged map is not written.
  Result<void> update(const std::function<void(SelectionMap&)>& change);

  const std::string path_;
  const EngineContext& engines_;
  std::mutex mutex_;
};

}  // namespace nimbo
