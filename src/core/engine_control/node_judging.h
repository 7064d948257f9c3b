#pragma once

// Judging the nodes of a refused document on probes of nodes alone: the engine reads the nodes in
// order and stops at the first that it refuses, so the nodes are judged in segments, each whole.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/engine_control/document_judges.h"
#include "core/engine_control/written_nodes.h"

namespace nimbo {

struct OddItem {
  size_t at;  ///< In the document's sequence.
  std::string name;
  std::string reason;  ///< In the words that the engine would give for the whole document.
};

/// The words in which the engine refuses the `at`-th node of a whole document.
std::string odd_node_reason(size_t at, std::string_view message);

/// How the probes behind a refused node begin: with all of them, which one odd node among many
/// good ones takes at once, or with segments as long as the gaps between the odd nodes found, where
/// a probe of all of them was refused already.
enum class FirstProbe { All, ByGap };

/// The engine reads `proxies` in order and stops at the first that it refuses, so the nodes before
/// `refused` were taken. Remembers that, and the refusal `message` of `nodes[refused]`; then judges
/// the nodes behind it, by what is remembered or in segments on parallel probes, each segment
/// whole, and gives every one that the engine refuses, in the list's order. The nodes are as the
/// probes write them (`written_nodes`), and `OddItem::at` counts in them. The judgements grow with
/// the odd nodes, not with the list: one odd node costs two probes. Each verdict is remembered as
/// the engine gives it; a node the probes cannot judge by `deadline` is not among them, and nothing
/// is remembered of it.
///
/// A probe carries, behind its segment, the nodes of `document` (`nodes` where it is empty) that
/// the segment's nodes dial through, hop by hop. A node that dials through what no probe can carry
/// (a group, a node refused) is judged by no probe, and a refusal for a `dialer-proxy` that a probe
/// lacks is no verdict: the whole document judges those nodes.
std::vector<OddItem> odd_nodes(std::span<const WrittenNode> nodes, size_t refused,
                               std::string_view message, const SettleJudges& judges,
                               Instant deadline, FirstProbe first = FirstProbe::All,
                               std::span<const WrittenNode> document = {});

/// The `nodes` that the engine refuses where its reason names none of them (a panic, a crash):
/// those that it has not judged yet are probed in segments as by `odd_nodes`, with what they dial
/// through, and each segment that it refuses without a name is split in halves, down to the node.
/// A segment that the probes cannot judge by `deadline` decides nothing.
std::vector<OddItem> nodes_refused_unnamed(std::span<const WrittenNode> nodes,
                                           const SettleJudges& judges, Instant deadline,
                                           std::span<const WrittenNode> document = {});

/// Judges `nodes`, none of which the engine has refused yet: all of them in one probe, and once
/// that is refused, the rest as `odd_nodes` judges those behind a refused node, or in halves where
/// the reason names none. Gives those that the engine refuses, as `odd_nodes` does.
std::vector<OddItem> judge_nodes(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                 Instant deadline, std::span<const WrittenNode> document);

}  // namespace nimbo
