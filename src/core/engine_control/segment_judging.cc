#include "core/engine_control/segment_judging.h"

#include <algorithm>

#include "base/parallel.h"
#include "base/process_share.h"
#include "base/redact.h"
#include "core/engine_control/judgement_share.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusal_words.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
/// The first pass over the nodes behind a refused one: a list with one odd node costs this many
/// probes, and two processors share them.
constexpr size_t kFirstPass = 2;

}  // namespace

std::vector<OddItem> SegmentJudging::run() {
  const ProcessShare share = process_share();
  budget_ = judgement_budget(share);
  const size_t pieces = one_first_probe ? 1 : std::clamp<size_t>(share.processors, 1, kFirstPass);
  for (size_t piece = 0; piece < pieces; ++piece)
    add_region(nodes_.size() * piece / pieces, nodes_.size() * (piece + 1) / pieces);
  gap_ = std::max<size_t>(first_gap, 1);
  if (first == FirstProbe::ByGap) length_ = 2 * gap_;
  const size_t workers = std::min(share.processors, kMaxJudgements);
  for_each_parallel(workers, workers, {}, [&](size_t) { work(); });
  return std::move(odd_);
}

void SegmentJudging::add_region(size_t begin, size_t end) {
  if (begin < end) regions_.push_back({begin, end});
}

/// A region for a worker that has none: one that nobody goes through, else the back half of
/// the largest, if that holds a few segments.
std::optional<size_t> SegmentJudging::claim() {
  for (size_t at = 0; at < regions_.size(); ++at) {
    if (!regions_[at].owned && regions_[at].begin < regions_[at].end) {
      regions_[at].owned = true;
      return at;
    }
  }
  std::optional<size_t> largest;
  const auto left = [&](size_t at) {
    return regions_[at].end - regions_[at].begin - regions_[at].judging;
  };
  for (size_t at = 0; at < regions_.size(); ++at) {
    if (!largest || left(at) > left(*largest)) largest = at;
  }
  if (!largest || left(*largest) < 4 * std::min(length_, nodes_.size())) return std::nullopt;
  const size_t end = regions_[*largest].end;
  const size_t middle = end - left(*largest) / 2;
  regions_[*largest].end = middle;
  regions_.push_back({middle, end, 0, true});
  return regions_.size() - 1;
}

/// The next segment of the worker's region `mine`, claiming one where it has none; nothing once
/// all is judged, the deadline has passed, or a probe could not be asked.
std::optional<size_t> SegmentJudging::take(std::unique_lock<std::mutex>& lock,
                                           std::optional<size_t>& mine) {
  for (;;) {
    if (given_up_ || Clock::now() >= deadline_) return std::nullopt;
    if (mine && regions_[*mine].begin == regions_[*mine].end) {
      regions_[*mine].owned = false;
      mine.reset();
    }
    if (!mine) mine = claim();
    if (mine) {
      Region& region = regions_[*mine];
      const size_t length = std::min(length_, region.end - region.begin);
      const uint64_t bytes = judgement_bytes(length);
      // One judgement always runs, however large.
      if (running_ == 0 || !budget_ || reserved_ + bytes <= *budget_) {
        region.judging = length;
        ++running_;
        reserved_ += bytes;
        return *mine;
      }
    }
    if (running_ == 0) return std::nullopt;
    changed_.wait_until(lock, deadline_);
  }
}

void SegmentJudging::work() {
  std::optional<size_t> mine;
  std::unique_lock lock(mutex_);
  while (take(lock, mine)) {
    const size_t begin = regions_[*mine].begin;
    const std::span<const ProbedNode> nodes = nodes_.subspan(begin, regions_[*mine].judging);
    const SegmentProbe probe = segment_probe(nodes, hops_, refused_hops_, judges_.verdicts);
    lock.unlock();
    // A segment whose nodes all wait for the whole document asks nothing of the engine.
    const bool asks = !probe.written.empty();
    const std::optional<std::string> refusal =
        asks ? judges_.node_probe()(probe.config, deadline_) : std::nullopt;
    lock.lock();
    --running_;
    reserved_ -= judgement_bytes(nodes.size());
    judgements_ += asks;
    regions_[*mine].judging = 0;
    regions_[*mine].begin = begin + judged(*mine, nodes, probe, refusal);
    changed_.notify_all();
  }
  if (mine) regions_[*mine].owned = false;
  changed_.notify_all();
}

/// Takes what the engine said of the `probe` of `nodes`, at the head of region `at`; gives how
/// many nodes of the region it leaves behind. Under the lock.
size_t SegmentJudging::judged(size_t at, std::span<const ProbedNode> nodes,
                              const SegmentProbe& probe,
                              const std::optional<std::string>& refusal) {
  if (!refusal) {
    for (const size_t n : probe.written) record(*nodes[n].node, {});
    for (const WrittenNode* hop : probe.hops) record(*hop, {});
    gap_ = std::max(gap_, nodes.size());
    if (length_ != kWhole) length_ = std::max(length_, 2 * nodes.size());
    return nodes.size();
  }
  const std::string reason = refusal_reason(*refusal);
  if (reason == kUndecided) {
    given_up_ = true;
    return 0;
  }
  auto named = numbered_refusal(reason, "proxy ");
  if (named && named->first >= probe.written.size()) {
    const size_t hop = named->first - probe.written.size();
    if (hop < probe.hops.size()) return refused_hop(*probe.hops[hop], named->second);
    named.reset();  // No node of this probe.
  }
  if (!named && names_missing_dialer(reason)) {
    LOG_WARN(kLog,
             "[NimboCore] 节点探测缺少节点的前置跳板，不作判定，这 {} 个节点留给整份配置 reason={}",
             nodes.size(), redact_text(reason));
    return nodes.size();
  }
  if (!named && !halve_unnamed) {
    LOG_WARN(kLog, "[NimboCore] 节点探测得到不点名的拒绝，这 {} 个节点留给整份配置 reason={}",
             nodes.size(), redact_text(reason));
    return nodes.size();
  }
  if (!named && nodes.size() > 1) {
    // The region ends at the first half; the second, and what followed, wait for a worker.
    const size_t begin = regions_[at].begin;
    const size_t middle = begin + nodes.size() / 2;
    add_region(middle, begin + nodes.size());
    add_region(begin + nodes.size(), regions_[at].end);
    regions_[at].end = middle;
    return 0;
  }
  // Unnamed, the segment is a single node.
  const size_t taken = probe.written[named ? named->first : 0];
  for (const size_t n : probe.written) {
    if (n < taken) record(*nodes[n].node, {});
  }
  const ProbedNode& refused = nodes[taken];
  const std::string message = redact_text(named ? named->second : reason);
  record(*refused.node, message);
  odd_.push_back({refused.at, refused.node->name, odd_node_reason(refused.at, message)});
  if (named) {
    // Half the last gap seen and half this one, rounded up.
    gap_ = (gap_ + taken + 2) / 2;
    length_ = 2 * gap_;
  }
  return taken + 1;
}

/// A node that the probe carried for the segment's nodes to dial through, refused: its verdict
/// is the engine's, given with its own hops. The segment is probed again without the nodes that
/// dial through it, which would go with their hop and are written without it.
size_t SegmentJudging::refused_hop(const WrittenNode& hop, std::string_view message) {
  LOG_WARN(kLog, "[NimboCore] 探测所带的前置跳板节点为引擎拒绝 节点={}", redact_text(hop.name));
  record(hop, redact_text(message));
  refused_hops_.insert(&hop);
  return 0;
}

void SegmentJudging::record(const WrittenNode& node, NodeVerdict verdict) {
  if (judges_.verdicts) judges_.verdicts->record_node(node.content, std::move(verdict));
}

}  // namespace nimbo
