#pragma once

// On a campus network, some servers answer only at addresses that the operator lists.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "config/extra_hosts.h"
#include "node/standard_node.h"

namespace nimbo {

/// A host with the addresses and ports at which it is looked for.
struct CampusTarget {
  std::string host;
  std::vector<std::string> candidates;
  std::vector<uint16_t> ports;
};

struct CampusVerdict {
  std::optional<std::string> address;  ///< The candidate that answered first, if any did.

  bool operator==(const CampusVerdict&) const = default;
};

/// The last verdict on each host. It holds only for the same candidates in the same order.
/// Thread-safe.
class CampusProbeCache {
 public:
  void store(const CampusTarget& target, CampusVerdict verdict, Instant now);
  void clear();

  /// Whatever its age and its ports.
  std::optional<CampusVerdict> last(const CampusTarget& target) const;
  /// For the same ports, and younger than five minutes; one minute when nothing answered.
  std::optional<CampusVerdict> fresh(const CampusTarget& target, Instant now) const;

 private:
  struct Entry {
    CampusTarget target;
    CampusVerdict verdict;
    Instant probed_at;
  };

  std::optional<Entry> find(const CampusTarget& target) const;

  Guarded<std::map<std::string, Entry>> entries_;
};

struct CampusProbeOptions {
  /// Whether a candidate accepts a connection; a TCP probe when empty. A call may outlive the
  /// refresh that made it, and the `CampusProbe` too.
  std::function<bool(const std::string& address, uint16_t port)> reachable;
  Millis budget = 2s;           ///< For one refresh.
  Millis least_budget = 300ms;  ///< With less than this left, no further host is probed.
};

/// Finds out which candidate of each extra host answers from here. Thread-safe.
class CampusProbe {
 public:
  explicit CampusProbe(ExtraHosts& extra_hosts, CampusProbeOptions options = {});

  /// Updates the resolved addresses of all extra hosts, or of `only_hosts`, within the budget. A
  /// host without a verdict in time keeps its address. Pass `cache_only` while traffic may run
  /// through an engine, which would accept every connection: nothing is probed then.
  void refresh_campus_resolutions(std::span<const StandardNode> nodes, bool cache_only,
                                  const std::optional<std::vector<std::string>>& only_hosts = {});

  /// Whether a verdict of any age is cached for the host with these candidates.
  bool has_verdict(const std::string& host, const std::vector<std::string>& candidates) const;
  std::optional<std::string> first_unprobed_campus_host(const HostCandidates& hosts) const;

  void clear_campus_probe_cache() { cache_.clear(); }

 private:
  void decide_batch(std::span<const CampusTarget> batch, Instant deadline, bool cache_only,
                    HostVerdicts& verdicts);
  /// Nothing when the host stays undecided.
  std::optional<CampusVerdict> probe_campus_host(const CampusTarget& target, Instant deadline);

  ExtraHosts& extra_hosts_;
  CampusProbeOptions options_;
  CampusProbeCache cache_;
};

}  // namespace nimbo
