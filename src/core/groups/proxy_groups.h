#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "core/groups/group_listing.h"

namespace nimbo {

class EngineControl;
class NodeFaults;

/// Lists the engine's policy groups and switches their members. Thread-safe.
class ProxyGroups {
 public:
  /// Listings within `burst` of each other share one request.
  ProxyGroups(std::string_view data_dir, EngineControl& engine, GroupSelections& selections,
              NodeFaults& faults, Millis burst = 200ms);

  /// What the engine tells, or else what it told last, with the user's saved choices laid over it.
  /// An engine of this process is waited for while it works on the answer.
  ProxyGroupSnapshot list_proxy_groups(std::stop_token stop = {});
  /// Forgets what the engine told last: it no longer holds once the engine runs other nodes.
  void forget_told_groups();

  /// True when the engine has switched. False when the choice was only saved for the next start,
  /// which is how every refusal ends unless this process runs the engine.
  Result<bool> select_proxy_in_group(const std::string& group, const std::string& name);

 private:
  struct Burst {
    Instant stored_at;
    ProxyGroupSnapshot snapshot;
  };

  std::optional<ProxyGroupSnapshot> burst_snapshot() const;
  std::optional<ProxyGroupSnapshot> ask_engine(std::stop_token stop) const;
  std::optional<ProxyGroupSnapshot> read_cache_file() const;

  const std::string cache_path_;
  EngineControl& engine_;
  GroupSelections& selections_;
  NodeFaults& faults_;
  const Millis burst_;
  Guarded<std::optional<Burst>> burst_cache_;
};

}  // namespace nimbo
