#pragma once

// The schedule of the probes that judge nodes in segments, on parallel workers.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "core/engine_control/document_judges.h"
#include "core/engine_control/node_hops.h"
#include "core/engine_control/node_judging.h"
#include "core/engine_control/segment_probe.h"

namespace nimbo {

/// Judges nodes in segments, each whole, on parallel probes. The engine stops at the first node
/// that it refuses, so a refusal that names node p of a segment takes the p before it, and the next
/// segment begins behind it. A judgement costs a process start and the engine's reading of the
/// whole segment, so a segment's length follows the gaps between the odd nodes found: it doubles
/// after a segment taken whole and comes back to twice the gap after a refusal. Each worker goes
/// through a region of its own; one that has none takes the back half of the largest that is left.
/// Every verdict is recorded as it comes. `nodes`, `hops` and `judges` must outlive it.
class SegmentJudging {
 public:
  SegmentJudging(std::span<const ProbedNode> nodes, const NodeHops& hops,
                 const SettleJudges& judges, Instant deadline)
      : nodes_(nodes), hops_(hops), judges_(judges), deadline_(deadline) {}

  /// A refusal that names no node of a segment splits it in halves, down to the node; else the
  /// segment is left unjudged.
  bool halve_unnamed = false;
  /// The first probe holds every node, where no refusal has said yet where an odd one is.
  bool one_first_probe = false;
  /// The nodes that the whole document took before its first odd one, and that one.
  size_t first_gap = 1;
  FirstProbe first = FirstProbe::All;

  /// Judges the nodes, once: gives those that the engine refused, as the probes found them.
  std::vector<OddItem> run();

  /// How many probes asked the engine.
  size_t judgements() const { return judgements_; }

 private:
  struct Region {
    size_t begin;  ///< The first node not judged.
    size_t end;
    size_t judging = 0;  ///< Nodes from `begin` on that a probe judges now.
    bool owned = false;
  };

  void add_region(size_t begin, size_t end);
  std::optional<size_t> claim();
  std::optional<size_t> take(std::unique_lock<std::mutex>& lock, std::optional<size_t>& mine);
  void work();
  size_t judged(size_t at, std::span<const ProbedNode> nodes, const SegmentProbe& probe,
                const std::optional<std::string>& refusal);
  size_t refused_hop(const WrittenNode& hop, std::string_view message);
  void record(const WrittenNode& node, NodeVerdict verdict);

  static constexpr size_t kWhole = SIZE_MAX;

  const std::span<const ProbedNode> nodes_;
  const NodeHops& hops_;
  const SettleJudges& judges_;
  const Instant deadline_;
  std::optional<uint64_t> budget_;
  std::mutex mutex_;  ///< Guards all below.
  std::condition_variable changed_;
  std::vector<Region> regions_;
  size_t running_ = 0;
  uint64_t reserved_ = 0;   ///< Of the budget, by the judgements that run.
  size_t length_ = kWhole;  ///< Of the next segment.
  size_t gap_ = 1;          ///< Between odd nodes, as lately seen.
  bool given_up_ = false;
  /// Refused where a probe carried them: where no verdicts are kept, this alone remembers it.
  std::unordered_set<const WrittenNode*> refused_hops_;
  size_t judgements_ = 0;
  std::vector<OddItem> odd_;
};

}  // namespace nimbo
